-- Görev türü ve etiketleri (virgülle ayrılmış).
-- Task kind and labels (separated by commas).

ALTER TABLE "Task" ADD COLUMN IF NOT EXISTS "kind" TEXT NOT NULL DEFAULT 'TASK';
ALTER TABLE "Task" ADD COLUMN IF NOT EXISTS "labels" TEXT NOT NULL DEFAULT '';
