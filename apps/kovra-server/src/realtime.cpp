/*
 * Keeps the stream handle in a cell that is filled once, and defines the emit functions that look
 * into that cell. The emits here send nothing, mount_stream returns no handler and the presence
 * registry reports nobody online, so callers can use them all without realtime being there.
 */
#include "realtime.h"

namespace kovra {

void IoCell::set(std::shared_ptr<StreamHandle> handle) {
  std::lock_guard lock(mu_);
  // Checked under the lock, so two racing calls cannot both pass and replace each other's handle.
  if (filled_.load()) return;
  handle_ = std::move(handle);
  filled_.store(true);
}

std::shared_ptr<StreamHandle> IoCell::get() const {
  // An empty cell is answered from the atomic flag without waiting for the lock. set() raises the
  // flag after storing the handle, so a reader that sees it raised finds the handle in place.
  if (!filled_.load()) return nullptr;
  std::lock_guard lock(mu_);
  return handle_;
}

std::shared_ptr<platform::http::RawHandler> mount_stream(platform::http::Runtime&, const AppState&) { return nullptr; }

std::vector<std::string> PresenceRegistry::online_user_ids() {
  std::lock_guard lock(mu);
  return {};
}

// Until the "/stream" namespace is mounted the cell stays empty and every emit is dropped.
void emit_to_users(const AppState& state, const std::vector<std::string>&, const std::string&, const json::Value&) {
  if (!state.io || !state.io->get()) return;
}
void emit_to_channel(const AppState& state, const std::string&, const std::string&, const std::string&,
                     const json::Value&) {
  if (!state.io || !state.io->get()) return;
}
void emit_to_project(const AppState& state, const std::string&, const std::string&, const std::string&,
                     const json::Value&) {
  if (!state.io || !state.io->get()) return;
}
void emit_to_presence_audience(const AppState& state, const std::string&, const std::string&, const json::Value&) {
  if (!state.io || !state.io->get()) return;
}
void emit_to_organization(const AppState& state, const std::string&, const std::string&, const json::Value&) {
  if (!state.io || !state.io->get()) return;
}
void emit_to_all(const AppState& state, const std::string&, const json::Value&) {
  if (!state.io || !state.io->get()) return;
}

}  // namespace kovra
