// Answers the API gives in many places, as the tests compare them.

export const ISO_MS = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

export const GENERIC = 'Girdi alanlarını kontrol edin.';
export const PROJECT_NOT_FOUND = { code: 'PROJECT_NOT_FOUND', message: 'Proje bulunamadı.' };
export const INTERNAL = { statusCode: 500, message: 'Internal server error' };

// The 403 of a missing permission, named by its label.
export const denied = (label) => ({
  code: 'PERMISSION_DENIED',
  message: `Bu işlem için yetkin yok: ${label}.`,
  context: { safe: true },
});

// A validation fault of a field.
export const validation = (field, message = GENERIC) => ({ code: 'VALIDATION_ERROR', message, field });

// What a new project's everyone role grants, and the whole permission catalogue in its order.
export const DEFAULT_EVERYONE = [
  'channel.view', 'channel.manage', 'message.send', 'message.attach', 'message.react', 'message.forward',
  'thread.reply', 'call.start', 'voice.connect', 'voice.speak', 'voice.video', 'screen.share',
  'screen.annotate', 'direct.send', 'group.create', 'task.create', 'release.download',
];
export const ALL_PERMISSIONS = [
  'admin.panel', 'organization.manage', 'member.roles', 'member.invite', 'member.kick', 'usergroup.manage',
  'channel.view', 'channel.manage', 'channel.permissions', 'message.send', 'message.attach', 'message.react',
  'message.forward', 'message.delete_any', 'message.delete_unlimited', 'message.mention_all', 'thread.reply',
  'call.start', 'voice.connect', 'voice.speak', 'voice.video', 'screen.share', 'screen.annotate',
  'task.create', 'board.manage', 'release.publish', 'release.download', 'direct.send', 'group.create',
];
