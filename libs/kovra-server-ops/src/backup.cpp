// PLACEHOLDER: the backup writer and the restore procedure are not written yet. These stubs only
// let the operations library link; every call fails. Replace this file with the real engine.
#include "backup.h"

#include <stdexcept>

namespace kovra::ops {

BackupResult create_backup(const BackupRequest&) { throw std::runtime_error("yedekleme henüz yok"); }

BackupManifest restore_backup(const RestoreRequest&) { throw std::runtime_error("yedekleme henüz yok"); }

}  // namespace kovra::ops
