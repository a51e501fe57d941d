-- Arkadaşlar hesaplara aittir; "Friendship" yalnızca bekleyen ve kabul edilmiş istekleri tutar,
-- engellemeler yönlü "UserBlock" tablosuna taşınır. Yeniden çalıştırılabilir.
-- Friends belong to accounts; "Friendship" keeps pending and accepted requests only, and blocks
-- move to the directed table "UserBlock". Re-runnable.

CREATE TABLE IF NOT EXISTS "UserBlock" (
    "blockerId" TEXT NOT NULL,
    "blockedId" TEXT NOT NULL,
    "createdAt" TIMESTAMP(3) NOT NULL DEFAULT CURRENT_TIMESTAMP,

    CONSTRAINT "UserBlock_pkey" PRIMARY KEY ("blockerId","blockedId"),
    CONSTRAINT "UserBlock_blockerId_fkey" FOREIGN KEY ("blockerId") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE,
    CONSTRAINT "UserBlock_blockedId_fkey" FOREIGN KEY ("blockedId") REFERENCES "User"("id") ON DELETE CASCADE ON UPDATE CASCADE
);

CREATE INDEX IF NOT EXISTS "UserBlock_blockedId_idx" ON "UserBlock"("blockedId");

-- Eski engellemeler: isteyen, karşısındakini engellemiş sayılır.
-- Old blocks: the requester blocks the addressee.
INSERT INTO "UserBlock" ("blockerId", "blockedId", "createdAt")
SELECT f."requesterId", f."addresseeId", f."createdAt"
FROM "Friendship" f
WHERE f."status"::text = 'BLOCKED'
  AND f."requesterId" <> f."addresseeId"
ON CONFLICT DO NOTHING;

DELETE FROM "Friendship"
WHERE "status"::text = 'BLOCKED'
   OR "requesterId" = "addresseeId";

-- İki kullanıcı arasında tek satır kalır: kabul edilmiş olan, eşitse daha eski olan.
-- One row per pair: the accepted one wins; with equal status the earlier one stays.
DELETE FROM "Friendship" f
USING "Friendship" o
WHERE o."requesterId" = f."addresseeId"
  AND o."addresseeId" = f."requesterId"
  AND o."id" <> f."id"
  AND (
      (f."status" <> 'ACCEPTED' AND o."status" = 'ACCEPTED')
      OR (
          f."status" = o."status"
          AND (f."createdAt" > o."createdAt" OR (f."createdAt" = o."createdAt" AND f."id" > o."id"))
      )
  );

ALTER TABLE "Friendship" ADD COLUMN IF NOT EXISTS "acceptedAt" TIMESTAMP(3);

UPDATE "Friendship"
SET "acceptedAt" = "createdAt"
WHERE "status" = 'ACCEPTED' AND "acceptedAt" IS NULL;

CREATE UNIQUE INDEX IF NOT EXISTS "Friendship_pair_key" ON "Friendship"(LEAST("requesterId", "addresseeId"), GREATEST("requesterId", "addresseeId"));

CREATE INDEX IF NOT EXISTS "Friendship_addresseeId_idx" ON "Friendship"("addresseeId");
