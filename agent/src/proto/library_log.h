// The protobuf library's own messages (for example about a string field that is not
// UTF-8) go to the agent's log at debug level instead of standard error, so a service
// sending bad messages cannot flood it: one line per message decoded or encoded, however
// many the library writes for it.
#pragma once

namespace bk::prov {

// While one lives on a thread, the library's messages on that thread belong to one
// decoded or encoded message: the first is logged, the rest only counted. It routes the
// library's messages to the log the first time one is made.
class LibraryLogScope {
 public:
  LibraryLogScope();
  ~LibraryLogScope();
  LibraryLogScope(const LibraryLogScope&) = delete;
  LibraryLogScope& operator=(const LibraryLogScope&) = delete;

 private:
  LibraryLogScope* outer_;
};

// Routes the library's messages to the log (done once; later calls do nothing).
void route_library_log();

}  // namespace bk::prov
