// Realtime: the "/stream" namespace, presence and the emit helpers every module announces through.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "json/json.h"
#include "state.h"

namespace platform::http {
class RawHandler;
class Runtime;
}  // namespace platform::http

namespace kovra {

namespace json = platform::json;

// The set-once cell for the socket.io server handle. Readers that find it empty send nothing.
struct StreamHandle;  // the socket.io server's "/stream" side; defined with the namespace
struct IoCell {
  // Keeps the first handle it receives; later ones are dropped.
  void set(std::shared_ptr<StreamHandle> handle);
  std::shared_ptr<StreamHandle> get() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<StreamHandle> handle_;
  std::atomic<bool> filled_{false};
};

// Who is connected: authenticated sockets per user.
struct PresenceRegistry {
  std::mutex mu;
  std::vector<std::string> online_user_ids() ;  // takes the lock
};

// Creates the socket.io server with its namespace "/stream", stores its handle in the state's io
// cell and returns the HTTP layer that serves "/socket.io"; none while realtime is not mounted.
std::shared_ptr<platform::http::RawHandler> mount_stream(platform::http::Runtime& runtime, const AppState& state);

void emit_to_users(const AppState& state, const std::vector<std::string>& user_ids, const std::string& event,
                   const json::Value& payload);
void emit_to_channel(const AppState& state, const std::string& organization_id, const std::string& channel_id,
                     const std::string& event, const json::Value& payload);
void emit_to_project(const AppState& state, const std::string& organization_id, const std::string& project_id,
                     const std::string& event, const json::Value& payload);
void emit_to_presence_audience(const AppState& state, const std::string& user_id, const std::string& event,
                               const json::Value& payload);
void emit_to_organization(const AppState& state, const std::string& organization_id, const std::string& event,
                          const json::Value& payload);
void emit_to_all(const AppState& state, const std::string& event, const json::Value& payload);

}  // namespace kovra
