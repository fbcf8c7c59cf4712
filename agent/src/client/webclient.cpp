/*
 * Builds HTTP requests with libcurl and runs them either on a thread per request or, for the
 * waiting POST, on the caller's own thread. A request is first described by plain parameters,
 * checked and turned into a configured libcurl handle on the calling thread, and only then
 * performed. While it runs, libcurl's callbacks pass body chunks to a sink chosen by the kind of
 * request and poll the stop flags. The threaded requests end by turning the outcome into an event
 * for the sender, whereas the waiting POST returns its reply or error directly. One process-wide
 * object owns the threads, the shared stop flag and libcurl's global setup, so it has to exist
 * before a handle is created.
 */
#include "client/webclient.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/json_parse.h"
#include "common/os_error.h"
#include "common/utf8.h"
#include "platform/log.h"

namespace bk {
namespace {

constexpr std::string_view kModule = "client::webclient";

// 67,108,864 bytes. A body of exactly this size is still accepted, because the check refuses only
// what would go beyond it.
constexpr std::size_t kMaxInMemoryDownload = 64u << 20;
constexpr long kConnectTimeoutSeconds = 10;
constexpr long kAjaxTimeoutSeconds = 120;
// Downloads may be large, so instead of a total limit they end when stalled this long.
constexpr long kStallSeconds = 30;
// A waited-for answer is held in memory whole; a bigger one is refused.
constexpr std::size_t kMaxWaitedBody = 1 << 20;

// The request threads of the whole process. Finished threads are joined whenever a new
// one starts; stop() (at the end of the agent's run, and at exit at the latest) tells the
// running ones to abandon their transfers (libcurl checks at least once a second) and
// joins them, so none outlives the agent.
class RequestThreads {
 public:
  // The first call constructs the object and with it sets up libcurl for the process. The public
  // request functions therefore fetch the instance before they create a transfer.
  static RequestThreads& instance() {
    static RequestThreads threads;
    return threads;
  }

  // The order matters: libcurl's global cleanup may run only when no thread is inside libcurl any
  // more, which the joins in stop() ensure for the threads held here.
  ~RequestThreads() {
    stop();
    curl_global_cleanup();
  }

  const std::atomic<bool>& stopping() const { return stopping_; }

  // Requests made while it runs are dropped.
  void stop() {
    // The entries are swapped out under the lock but joined without it. A start() call made
    // meanwhile can then take the mutex, see the flag and drop its request at once instead of
    // blocking until the last transfer has ended.
    std::vector<Entry> running;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      running.swap(threads_);
    }
    for (auto& entry : running) entry.thread.join();
    std::lock_guard lock(mutex_);
    // Lowering the flag again makes the object reusable, so a later run in the same process can
    // start requests. It must come after the joins, or a running transfer could miss the flag and
    // go on to its normal end.
    stopping_ = false;
  }

  // A template rather than a std::function parameter, because the work closures own their transfer
  // through a unique_ptr and so can be moved but not copied.
  template <class Work>
  void start(Work work) {
    // Shared between the thread and its entry, so the flag stays at one address while entries move
    // about inside the vector. The thread sets it as its last step, which keeps the later join in
    // reap_finished() short.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      log::debug(kModule, "Request dropped: the agent is stopping");
      return;
    }
    reap_finished();
    try {
      threads_.push_back({std::thread([work = std::move(work), done]() mutable {
                            // An exception that left a thread's function would terminate the whole
                            // process, so both handlers end it here, and the flag is set on either
                            // path.
                            try {
                              work();
                            } catch (const std::exception& e) {
                              log::error(kModule, "Request thread failed: {}", e.what());
                            } catch (...) {
                              log::error(kModule, "Request thread failed");
                            }
                            *done = true;
                          }),
                          done});
    } catch (const std::system_error& e) {
      log::error(kModule, "Cannot start request thread: {}", e.what());
    }
  }

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  RequestThreads() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  // The caller must hold the mutex. A finished thread still has to be joined before its entry is
  // erased, since destroying a joinable std::thread terminates the process.
  void reap_finished() {
    std::erase_if(threads_, [](Entry& entry) {
      if (!*entry.done) return false;
      entry.thread.join();
      return true;
    });
  }

  std::mutex mutex_;
  std::vector<Entry> threads_;
  std::atomic<bool> stopping_{false};
};

// What a request should be; Transfer::create turns it into a libcurl handle.
struct RequestParams {
  std::string address;
  std::string method;
  std::string body;
  std::string content_type;
  // The same list also limits redirects: with "http" alone, a redirect to an https address ends
  // the transfer with an error.
  const char* protocols;  // "http" or "http,https"
  // True bounds the whole exchange by whole_timeout_seconds. False ignores that field and ends the
  // transfer only when it stays below one byte per second for kStallSeconds.
  bool whole_request_timeout;
  std::vector<std::string> extra_headers = {};
  long connect_timeout_seconds = kConnectTimeoutSeconds;
  long whole_timeout_seconds = kAjaxTimeoutSeconds;
};

// How a transfer ended: libcurl's result and the status of the last response, if any.
struct Outcome {
  RequestError error;
  std::uint16_t status = 0;

  bool responded() const { return status != 0; }
  bool complete() const { return error.code == CURLE_OK; }
};

// Checks the HTTP token syntax, since the method name goes into the request line as it is. "PATCH"
// passes; "GET /x" fails at the space, and an empty text fails too. The unsigned char is needed
// because std::isalnum is undefined for negative values.
bool is_token(std::string_view text) {
  constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  if (text.empty()) return false;
  for (const unsigned char c : text) {
    if (!std::isalnum(c) && kExtra.find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A CR or LF would end the header line and begin another, and a NUL would cut the text short when
// it is handed on as a C string. The explicit length 3 keeps the NUL in the search set, which a
// plain literal would end at.
bool is_header_value(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}


// One libcurl transfer with the buffers its callbacks fill. Not movable: libcurl holds
// pointers into it.
class Transfer {
 public:
  using BodySink = std::function<bool(std::string_view chunk)>;

  // The only way to make a Transfer: it returns either a fully configured one or the reason as
  // text. It runs before a thread is started, so a bad method, header or address is known on the
  // caller's side without touching the network.
  static std::expected<std::unique_ptr<Transfer>, std::string> create(RequestParams params) {
    if (!is_token(params.method)) return std::unexpected("invalid HTTP method: " + params.method);
    if (!is_header_value(params.content_type)) return std::unexpected("invalid header value");
    for (const auto& line : params.extra_headers) {
      if (!is_header_value(line)) return std::unexpected("invalid header value");
    }
    {
      // Parsed only to check the address; the easy handle gets the text again later. With flags 0
      // libcurl demands a scheme it supports, so "example.com/a" is refused here, where the easy
      // interface would guess one.
      std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
      if (!url) return std::unexpected("out of memory");
      if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, params.address.c_str(), 0);
          code != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(code)));
      }
    }
    // The parameters are moved in before configure() runs, so the pointers given to libcurl refer
    // to the object's own members and not to the caller's copy.
    auto transfer = std::unique_ptr<Transfer>(new Transfer(std::move(params)));
    if (auto error = transfer->configure(); !error.empty()) return std::unexpected(error);
    return transfer;
  }

  // The handle goes first because it still refers to the header list. The checks cover a
  // configure() that failed half way.
  ~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (headers_) curl_slist_free_all(headers_);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the transfer; the sink sees every body chunk and may abort it by returning false.
  Outcome perform(BodySink sink, const std::atomic<bool>& stopping, std::stop_token stop = {}) {
    stop_ = std::move(stop);
    sink_ = std::move(sink);
    stopping_ = &stopping;
    const CURLcode code = curl_easy_perform(easy_);
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    Outcome outcome;
    // The buffer can be empty even after a failure, as libcurl does not describe every error
    // there; error_text() then falls back on the general text for the code.
    outcome.error = {code, code == CURLE_OK ? std::string() : std::string(error_buffer_.data())};
    // libcurl reports 0 when no response has come, and that 0 is what responded() tests. A value
    // that does not fit 16 bits is treated the same way.
    outcome.status = static_cast<std::uint16_t>(status > 0 && status <= 0xffff ? status : 0);
    return outcome;
  }

  // The header lines of the last response, for the log.
  const std::vector<std::string>& header_lines() const { return header_lines_; }
  // Meant for use inside a sink, where the final Outcome does not exist yet but the status line
  // has already been read.
  std::uint16_t current_status() const {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    return static_cast<std::uint16_t>(status > 0 && status <= 0xffff ? status : 0);
  }

 private:
  explicit Transfer(RequestParams params) : params_(std::move(params)) { error_buffer_[0] = '\0'; }

  // Returns an empty text on success, otherwise the reason. The member pointers it hands to
  // libcurl are why the object must stay where it is.
  std::string configure() {
    easy_ = curl_easy_init();
    if (!easy_) return "cannot create a request handle";
    // Appending returns the list's head, or null when memory runs out. headers_ is replaced only
    // on success, so the lines gathered so far are still freed by the destructor.
    const auto add_header = [&](const std::string& line) {
      curl_slist* next = curl_slist_append(headers_, line.c_str());
      if (next) headers_ = next;
      return next != nullptr;
    };
    // The empty "Expect:" removes the header libcurl would otherwise add to larger uploads, and
    // with it the wait for a "100 Continue" answer before the body is sent.
    if (!add_header("Content-Type: " + params_.content_type) ||
        !add_header("Content-Length: " + std::to_string(params_.body.size())) ||
        !add_header("Expect:")) {
      return "out of memory";
    }
    for (const auto& line : params_.extra_headers) {
      if (!add_header(line)) return "out of memory";
    }
    CURLcode code = CURLE_OK;
    // The first failing option is remembered and the later ones are skipped, so one check at the
    // end covers them all. The value's type reaches a variadic function unchanged, hence the L
    // suffixes: a plain int where libcurl reads a long would be undefined.
    const auto set = [&](CURLoption option, auto value) {
      if (code == CURLE_OK) code = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error_buffer_.data());
    set(CURLOPT_URL, params_.address.c_str());
    set(CURLOPT_PROTOCOLS_STR, params_.protocols);
    set(CURLOPT_REDIR_PROTOCOLS_STR, params_.protocols);
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_CONNECTTIMEOUT, params_.connect_timeout_seconds);
    if (params_.whole_request_timeout) {
      set(CURLOPT_TIMEOUT, params_.whole_timeout_seconds);
    } else {
      set(CURLOPT_LOW_SPEED_LIMIT, 1L);
      set(CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    }
    set(CURLOPT_HTTPHEADER, headers_);
    // A GET with a body cannot use the plain GET option, so it takes the last branch: the body is
    // set up as for a POST. libcurl does not copy the POSTFIELDS data but reads it from
    // params_.body during the transfer.
    if (params_.method == "HEAD") {
      set(CURLOPT_NOBODY, 1L);
    } else if (params_.method == "GET" && params_.body.empty()) {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(params_.body.size()));
      set(CURLOPT_POSTFIELDS, params_.body.data());
      // Replaces just the method word. For PUT with the body "x", libcurl prepares a one-byte POST
      // and sends it under the name PUT.
      if (params_.method != "POST") set(CURLOPT_CUSTOMREQUEST, params_.method.c_str());
    }
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    set(CURLOPT_XFERINFODATA, this);
    return code == CURLE_OK ? std::string() : std::string(curl_easy_strerror(code));
  }

  static size_t on_write(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t length = size * count;
    if (!transfer->sink_) return length;
    // Reporting fewer bytes than were delivered makes libcurl abort with a write error; this is
    // how a sink's false ends the transfer.
    return transfer->sink_(std::string_view(data, length)) ? length : 0;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::string_view line(data, size * count);
    // A status line starts the headers of the next response (after 1xx or redirects).
    if (line.starts_with("HTTP/")) transfer->header_lines_.clear();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The blank line that closes a header block is empty after trimming and is left out. After a
    // 302 followed by a 200, only the lines of the 200 remain.
    if (!line.empty()) transfer->header_lines_.emplace_back(line);
    return size * count;
  }

  // libcurl calls this because NOPROGRESS is off. A nonzero result aborts with
  // CURLE_ABORTED_BY_CALLBACK, which error_text() turns into "cancelled". Either source is enough:
  // the process-wide flag or the caller's own token.
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* transfer = static_cast<Transfer*>(self);
    const bool stopping = (transfer->stopping_ && *transfer->stopping_) || transfer->stop_.stop_requested();
    return stopping ? 1 : 0;
  }

  RequestParams params_;
  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer_{};
  std::vector<std::string> header_lines_;
  BodySink sink_;
  const std::atomic<bool>* stopping_ = nullptr;
  // The waiting caller's own stop (its worker stopping).
  std::stop_token stop_;
};

void post(const EventSender& sender, Event event) {
  if (!sender || !sender->send(std::move(event))) {
    log::debug(kModule, "Answer dropped: the event channel is closed");
  }
}

// The thread part of ajax: send, then turn the response into the answer object.
void run_ajax(Transfer& transfer, const std::string& key, std::uint32_t connection_id,
              const EventSender& sender) {
  std::string body;
  const Outcome outcome = transfer.perform(
      [&](std::string_view chunk) {
        body.append(chunk);
        return true;
      },
      RequestThreads::instance().stopping());
  if (!outcome.responded()) {
    log::debug(kModule, "AjaxErr: {}", WebClient::error_text(outcome.error));
    post(sender, WebClient::error_message(WebClient::error_text(outcome.error), key,
                                          connection_id, 0));
    return;
  }
  log::debug(kModule, "Response: {} {}", outcome.status, json(transfer.header_lines()));
  if (!outcome.complete()) {
    // Whatever arrived is used; the parser decides whether it is enough.
    log::debug(kModule, "Response body incomplete: {}", WebClient::error_text(outcome.error));
  }
  if (outcome.status >= 400) {
    post(sender, WebClient::error_message("Server error", key, connection_id, outcome.status));
    log::debug(kModule, "AjaxRX: {} bytes", body.size());
    if (is_valid_utf8(body)) log::debug(kModule, "Error: {}", body);
    return;
  }
  log::debug(kModule, "AjaxRX: {} bytes", body.size());
  auto parsed = parse_json(body);
  // A 200 with the body [1,2] parses well but becomes the error "invalid type: array, expected an
  // object". Without this test, setting the key below would throw on an array.
  if (parsed && !parsed->is_object()) {
    parsed = std::unexpected(std::string("invalid type: ") + parsed->type_name() +
                             ", expected an object");
  }
  if (!parsed) {
    log::debug(kModule, "Error in response: {}", parsed.error());
    post(sender, WebClient::error_message(parsed.error(), key, connection_id, outcome.status));
    return;
  }
  json answer = std::move(*parsed);
  // Replaces a "response" member the server may have sent, so the receiver finds the request's own
  // key there.
  answer["response"] = key;
  log::debug(kModule, "AJAX response: {}", answer);
  post(sender, Event::forward_message(connection_id, std::move(answer)));
}

// An open output file that closes itself.
class OutputFile {
 public:
  explicit OutputFile(int fd) : fd_(fd) {}
  ~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

void run_download_to_file(Transfer& transfer, const std::string& path, const std::string& key,
                          std::uint32_t connection_id, const EventSender& sender) {
  // The file is opened when the response starts, so a failed request leaves no file.
  std::unique_ptr<OutputFile> file;
  // Tells two aborted cases apart. When opening fails, the sink stops the transfer and libcurl
  // reports only a write error; this text holds the real cause and is the one posted.
  std::string open_error;
  std::uint64_t downloaded = 0;
  std::uint64_t written = 0;
  const auto open_file = [&] {
    log::debug(kModule, "Status: {}.", transfer.current_status());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      open_error = os_error_text(errno);
      return false;
    }
    file = std::make_unique<OutputFile>(fd);
    return true;
  };
  const Outcome outcome = transfer.perform(
      [&](std::string_view chunk) {
        if (!file && !open_file()) return false;
        downloaded += chunk.size();
        // A failed or short write does not end the transfer. If 16,384 bytes arrive and 10,000 are
        // stored, written stays behind downloaded and the answer carries "complete": false.
        const ssize_t count = ::write(file->fd(), chunk.data(), chunk.size());
        if (count < 0) {
          log::warn(kModule, "Error saving download file: {}", os_error_text(errno));
        } else {
          written += static_cast<std::uint64_t>(count);
        }
        return true;
      },
      RequestThreads::instance().stopping());
  if (!outcome.responded()) {
    log::debug(kModule, "Download error: {}", WebClient::error_text(outcome.error));
    post(sender, WebClient::error_message(WebClient::error_text(outcome.error), key,
                                          connection_id, 0));
    return;
  }
  // The sink never ran if no body byte came. An earlier failure to open is not tried again, which
  // the test of open_error sees to.
  if (!file && open_error.empty()) open_file();  // an empty body still makes the file
  if (!file) {
    log::debug(kModule, "Failed to open output file: {} ({})", path, open_error);
    post(sender, WebClient::error_message(open_error, key, connection_id, outcome.status));
    return;
  }
  if (!outcome.complete()) {
    log::debug(kModule, "Download cut short: {}", WebClient::error_text(outcome.error));
  }
  log::debug(kModule, "Downloaded {} bytes; wrote {} bytes to {}", downloaded, written, path);
  // Closed before the event is posted, so a receiver that opens the path at once does not meet a
  // file still held open here.
  file.reset();
  // A body that broke off is not complete even when every byte that came was stored.
  const bool complete = outcome.complete() && written == downloaded;
  post(sender, Event::forward_message(
                   connection_id, {{"response", key}, {"complete", complete}, {"file", path}}));
}

void run_download_to_memory(Transfer& transfer, const std::string& key,
                            std::uint32_t connection_id, const EventSender& sender) {
  std::string bytes;
  bool status_logged = false;
  const Outcome outcome = transfer.perform(
      [&](std::string_view chunk) {
        if (!status_logged) {
          log::debug(kModule, "Status: {}.", transfer.current_status());
          status_logged = true;
        }
        // The bytes are held in memory (still images): a server sending without end
        // must not take the agent's memory.
        if (bytes.size() + chunk.size() > kMaxInMemoryDownload) {
          log::warn(kModule, "Download over {} bytes abandoned", kMaxInMemoryDownload);
          return false;
        }
        bytes.append(chunk);
        log::debug(kModule, "Chunk length: {}, total: {}", chunk.size(), bytes.size());
        return true;
      },
      RequestThreads::instance().stopping());
  if (!outcome.complete()) {
    // A partial image is of no use to anybody: report the failure instead.
    log::debug(kModule, "Download error: {}", WebClient::error_text(outcome.error));
    post(sender, WebClient::error_message(WebClient::error_text(outcome.error), key,
                                          connection_id, outcome.status));
    return;
  }
  // Stricter than ajax: a complete 204 is refused as "Not the resource asked for", a 404 as
  // "Server error".
  if (outcome.status != 200) {
    // An error page, or an answer without the resource, is not the image that was asked for.
    log::debug(kModule, "Download error: status {}", outcome.status);
    post(sender, WebClient::error_message(outcome.status >= 400 ? "Server error" : "Not the resource asked for", key,
                                          connection_id, outcome.status));
    return;
  }
  if (!status_logged) log::debug(kModule, "Status: {}.", outcome.status);
  log::debug(kModule, "Downloaded {} bytes", bytes.size());
  post(sender, Event::image_data_event(
                   key, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                  bytes.size())));
}

}  // namespace

namespace WebClient {

void ajax(const std::string& address, const std::string& method,
          std::optional<std::string> content, std::optional<std::string> content_type,
          std::string key, std::uint32_t connection_id, EventSender sender) {
  log::debug(kModule, "AJAX: {}", address);
  auto& threads = RequestThreads::instance();
  auto transfer = Transfer::create({address, method, std::move(content).value_or(""),
                                    std::move(content_type).value_or("text/plain"),
                                    "http,https", true});
  if (!transfer) {
    log::debug(kModule, "Failed to create request: {}", transfer.error());
    return;
  }
  // The closure takes over the transfer, key and sender, so nothing on the thread refers to the
  // caller's arguments after this function has returned.
  threads.start([transfer = std::move(*transfer), key = std::move(key), connection_id,
                 sender = std::move(sender)] {
    run_ajax(*transfer, key, connection_id, sender);
  });
}

void download(const std::string& address, std::optional<std::string> destination,
              std::string key, std::uint32_t connection_id, EventSender sender) {
  log::debug(kModule, "AJAX: {}", address);
  auto& threads = RequestThreads::instance();
  const char* protocols = address.starts_with("https") ? "http,https" : "http";
  auto transfer = Transfer::create({address, "GET", "", "text/plain", protocols, false});
  if (!transfer) {
    // Every download answers once, this one too.
    log::debug(kModule, "Failed to create request: {}", transfer.error());
    post(sender, WebClient::error_message(transfer.error(), key, connection_id, 0));
    return;
  }
  threads.start([transfer = std::move(*transfer), destination = std::move(destination),
                 key = std::move(key), connection_id, sender = std::move(sender)] {
    if (destination) {
      run_download_to_file(*transfer, *destination, key, connection_id, sender);
    } else {
      run_download_to_memory(*transfer, key, connection_id, sender);
    }
  });
}

// Runs outside the thread list, on the caller's thread. An HTTP error status is not a failure
// here: a complete 500 comes back as a Reply with status 500, and the caller has to look at it.
std::expected<Reply, RequestError> post_and_wait(const std::string& address, std::string body,
                                                 std::string content_type,
                                                 std::vector<std::string> extra_headers,
                                                 WaitLimits limits, std::stop_token stop) {
  auto& threads = RequestThreads::instance();  // also sets libcurl up
  RequestParams params{address, "POST", std::move(body), std::move(content_type), "http", true};
  params.extra_headers = std::move(extra_headers);
  // libcurl reads 0 as its default of 300 seconds for the connection and as no limit at all for
  // the whole exchange, so a caller that wants a bound must pass at least one second.
  params.connect_timeout_seconds = static_cast<long>(limits.connect.count());
  params.whole_timeout_seconds = static_cast<long>(limits.whole.count());
  auto transfer = Transfer::create(std::move(params));
  // No libcurl call failed in this case; the code merely marks the request as never started, and
  // error_text() shows the detail text.
  if (!transfer) return std::unexpected(RequestError{CURLE_FAILED_INIT, transfer.error()});
  Reply reply;
  const Outcome outcome = (*transfer)->perform(
      [&](std::string_view chunk) {
        // An answer above 1,048,576 bytes aborts the transfer, so the caller gets an error and not
        // a shortened body.
        if (reply.body.size() + chunk.size() > kMaxWaitedBody) return false;
        reply.body.append(chunk);
        return true;
      },
      threads.stopping(), std::move(stop));
  if (!outcome.complete()) return std::unexpected(outcome.error);
  reply.status = outcome.status;
  return reply;
}

// Blocks until the joined threads have ended, their last events included.
void stop_requests() { RequestThreads::instance().stop(); }

// Only file parts are numbered, from 1: a body and two files give the names "body", "file1" and
// "file2". The boundary must not occur in the texts, as they are inserted unchanged. An empty list
// yields just the closing line, "--B--" for the boundary B.
std::string multipart(const std::vector<MultiPart>& parts, std::string_view boundary) {
  constexpr std::string_view kCrLf = "\r\n";
  std::string body;
  int file_number = 0;
  for (const auto& part : parts) {
    body.append("--").append(boundary).append(kCrLf);
    if (part.kind == MultiPart::Kind::Body) {
      body.append("Content-Disposition: form-data; name=\"body\"").append(kCrLf).append(kCrLf);
    } else {
      body.append("Content-Disposition: form-data; name=\"file")
          .append(std::to_string(++file_number))
          .append("\"; filename=\"")
          .append(part.file_name)
          .append("\"")
          .append(kCrLf)
          .append("Content-Type: text/plain")
          .append(kCrLf)
          .append(kCrLf);
    }
    body.append(part.text).append(kCrLf);
  }
  body.append("--").append(boundary).append("--").append(kCrLf);
  return body;
}

// Name lookup, proxy lookup, TCP connection and TLS handshake failures all count as "connect". A
// timeout is not among them and keeps libcurl's own text.
std::string error_text(const RequestError& error) {
  switch (error.code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
      return "connect";
    case CURLE_ABORTED_BY_CALLBACK:
      return "cancelled";
    default:
      return error.detail.empty() ? std::string(curl_easy_strerror(error.code)) : error.detail;
  }
}

// Callers pass status 0 when no response came or the request could not be built.
Event error_message(std::string error, const std::string& key, std::uint32_t connection_id,
                    std::uint16_t status_code) {
  return Event::forward_message(
      connection_id, {{"response", key}, {"error", std::move(error)}, {"status_code", status_code}});
}

}  // namespace WebClient
}  // namespace bk
