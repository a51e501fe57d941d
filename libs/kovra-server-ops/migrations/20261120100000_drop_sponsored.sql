-- Sponsorlu içerik kaldırıldı: tabloları, ayarı ve yetkisi silinir.
-- Sponsored content is removed: its tables, its setting and its permission are deleted.

DROP TABLE IF EXISTS "SponsoredAdStat";

DROP TABLE IF EXISTS "SponsoredAd";

DELETE FROM "InstanceSetting" WHERE "key" = 'sponsoredEnabled';

DELETE FROM "ServerPermission" WHERE "permission" = 'server.ads';
