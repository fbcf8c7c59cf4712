#include "proto/library_log.h"

#include <cstddef>
#include <mutex>
#include <string>

#include <google/protobuf/stubs/logging.h>

#include "platform/log.h"

namespace bk::prov {
namespace {

constexpr std::string_view kModule = "proto::library";

// The scope of this thread, and how many of the library's messages it has had.
thread_local LibraryLogScope* current_scope = nullptr;
thread_local std::size_t messages_in_scope = 0;

void to_log(google::protobuf::LogLevel level, const char* filename, int line, const std::string& message) {
  if (current_scope != nullptr && messages_in_scope++ > 0) return;
  const char* kind = level >= google::protobuf::LOGLEVEL_ERROR     ? "error"
                     : level == google::protobuf::LOGLEVEL_WARNING ? "warning"
                                                                   : "info";
  log::debug(kModule, "protobuf {} ({}:{}): {}", kind, filename != nullptr ? filename : "?", line, message);
}

}  // namespace

void route_library_log() {
  static std::once_flag routed;
  std::call_once(routed, [] { google::protobuf::SetLogHandler(&to_log); });
}

LibraryLogScope::LibraryLogScope() : outer_(current_scope) {
  route_library_log();
  if (outer_ == nullptr) messages_in_scope = 0;
  current_scope = this;
}

LibraryLogScope::~LibraryLogScope() { current_scope = outer_; }

}  // namespace bk::prov
