-- Proje açıldığında ilk gösterilen kanal (yabancı anahtar yok).
-- The channel shown first when a project opens; deliberately without a foreign key.

ALTER TABLE "Project" ADD COLUMN IF NOT EXISTS "defaultChannelId" TEXT;
