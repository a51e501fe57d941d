// The channels of the channel benchmarks: a project of 50 members with a channel of BENCH_BIG
// messages (default 1,000,000) and one of BENCH_SMALL (default 10,000), written the way a live table
// fills up (both channels' messages interleaved in time). Each message is five words drawn from
// 193 everyday Turkish words, then "mesaj" and its number; every 1,000th also holds
// "zeytinyağı qx ea", so that a word and two two-character phrases occur in every 1,000th message:
// one of rare letters, and "ea", whose letters are in almost every message but which no word
// holds. The
// indexes of "ChannelMessage" (but its primary key) are dropped for the load and built again from
// their own definitions afterwards.
import { psql, seedOrganizationSql, seedProjectSql, seedUsersSql, uid } from '../lib/sql.mjs';

export const MEMBERS = 50;
export const BIG = Number(process.env.BENCH_BIG ?? 1_000_000);
export const SMALL = Number(process.env.BENCH_SMALL ?? 10_000);
export const ORG = uid(900001);
export const PROJECT = uid(900002);
export const CATEGORY = uid(900003);
export const BIG_CHANNEL = uid(900004);
export const SMALL_CHANNEL = uid(900005);

const WORDS = `bugün yarın toplantı proje görev takvim rapor sunum müşteri ekip sürüm hata düzeltme test kod inceleme
  derleme dağıtım sunucu veritabanı tasarım arayüz kullanıcı yönetici izin kanal mesaj dosya belge not tablo grafik bütçe
  plan hedef sonuç öneri soru cevap yardım destek güncelleme yedek geri yükleme ağ bağlantı hız performans bellek işlemci
  disk kayıt giriş çıkış şifre oturum güvenlik anahtar sertifika alan adı posta bildirim uyarı hatırlatma öğle akşam sabah
  hafta ay yıl gün saat dakika hemen sonra önce lütfen teşekkürler tamam evet hayır belki kesinlikle harika güzel iyi kötü
  zor kolay hızlı yavaş büyük küçük yeni eski ilk son başka aynı farklı önemli acil basit karmaşık çalışma ödev bilgi haber
  duyuru etkinlik davet katılım liste sıra öncelik durum aşama adım süreç yöntem araç kaynak maliyet fatura ödeme sipariş
  ürün hizmet pazar satış reklam marka logo renk yazı tipi boyut sayfa bağlantısı resim video ses kamera mikrofon ekran
  klavye fare telefon bilgisayar tablet uygulama sürücü ayar tercih tema dil çeviri metin başlık özet ayrıntı açıklama yorum
  beğeni paylaşım takip arkadaş grup oda masa kahve çay su yemek ofis ev yol araba tren uçak otel şehir ülke dünya İstanbul
  Ankara İzmir ışık şeker ağaç dağ`.split(/\s+/).filter(Boolean);

// `count` messages of `channel` with ids prefix || i, the i-th at `start` + i * `step` seconds.
const messagesSql = (channel, prefix, count, step, start) => `
  INSERT INTO "ChannelMessage" (id, content, "channelId", "authorId", "createdAt")
    SELECT '${prefix}' || i,
      w[1 + (i::bigint * 7919) % n] || ' ' || w[1 + (i::bigint * 104729) % n] || ' ' || w[1 + (i::bigint * 1299709) % n] || ' ' ||
      w[1 + (i::bigint * 15485863) % n] || ' ' || w[1 + (i::bigint * 32452843) % n] || ' mesaj ' || i ||
      CASE WHEN i % 1000 = 0 THEN ' zeytinyağı qx ea' ELSE '' END,
      '${channel}', format('00000000-0000-4000-8000-%s', lpad((1 + i % ${MEMBERS})::text, 12, '0')),
      timestamp '2025-01-01' + interval '${start}' + i * interval '${step} seconds'
    FROM generate_series(1, ${count}) i, (SELECT ARRAY[${WORDS.map((w) => `'${w}'`).join(',')}] AS w, ${WORDS.length} AS n) words`;

// Seeds the database at `dbUrl` (migrated, empty).
export function seedChannels(dbUrl) {
  psql(dbUrl, `${seedUsersSql(MEMBERS)}${seedOrganizationSql(ORG, uid(1))}${seedProjectSql(PROJECT, ORG, uid(1))}
    INSERT INTO "ProjectMember" ("projectId", "userId", role, permissions)
      SELECT '${PROJECT}', id, 'MEMBER', ARRAY['channel.view','message.send','message.react','thread.reply'] FROM "User";
    INSERT INTO "ChannelCategory" (id, name, position, "projectId") VALUES ('${CATEGORY}', 'GENEL', 0, '${PROJECT}');
    INSERT INTO "ProjectChannel" (id, name, type, position, "categoryId") VALUES
      ('${BIG_CHANNEL}', 'buyuk', 'TEXT', 0, '${CATEGORY}'), ('${SMALL_CHANNEL}', 'kucuk', 'TEXT', 1, '${CATEGORY}');`);
  const indexes = psql(dbUrl, `SELECT indexname, indexdef FROM pg_indexes
    WHERE tablename = 'ChannelMessage' AND indexname <> 'ChannelMessage_pkey'`).trim().split('\n').map((l) => l.split('|'));
  psql(dbUrl, 'SET session_replication_role = replica', `SET maintenance_work_mem = '512MB'`,
    ...indexes.map(([name]) => `DROP INDEX "${name}"`),
    messagesSql(BIG_CHANNEL, 'b', BIG, 1, '0 seconds'),
    messagesSql(SMALL_CHANNEL, 's', SMALL, BIG / SMALL, '7 milliseconds'),
    ...indexes.map(([, def]) => def),
    'SET session_replication_role = DEFAULT', 'VACUUM ANALYZE');
}

// The "createdAt" of the big channel's message at that fraction of its history, as the ISO text
// of a "before" cursor.
export const bigChannelTime = (fraction) =>
  new Date(Date.parse('2025-01-01T00:00:00Z') + Math.round(BIG * fraction) * 1000).toISOString();
