-- Gönderi türü; sürüm notlarından oluşan gönderiler sürüme bağlanır (yabancı anahtar yok).
-- Kind of a hub post; posts made from release notes name their release (no foreign key).

ALTER TABLE "ProjectPost" ADD COLUMN IF NOT EXISTS "kind" TEXT NOT NULL DEFAULT 'POST';
ALTER TABLE "ProjectPost" ADD COLUMN IF NOT EXISTS "releaseId" TEXT;
