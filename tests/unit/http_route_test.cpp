// The HTTP routing rules, without sockets: pages, content types, ranges, Vorn firmware
// progress, the "/compiled" upload and paths that try to leave the web root.
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/http_route.h"
#include "temp_dir.h"

namespace bk::webserver {
namespace {

namespace fs = std::filesystem;
using bk::test::read_file;
using bk::test::TempDir;
using bk::test::write_file;
using nlohmann::json;

// This text replaces "</head>", so it must close the head itself. It begins and ends with a line
// break and is 64 characters long.
constexpr const char* kStylesheet =
    "\n<link rel=\"stylesheet\" href=\"/test/mocha/mocha.css\" />\n</head>\n";

// Copies a header field's value into a string. A field the response lacks reads as an empty
// string, so comparing with "" also checks that a header was not sent.
std::string header(const Response& response, http::field field) {
  const auto value = response[field];
  return std::string(value.data(), value.size());
}

// A copy of the fixture web root in a temporary folder, with a secret file next to it
// (outside the root) that no request may reach.
class HttpRoute : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this copy is fresh each time and tests may delete
  // or overwrite files in it without touching the fixtures or one another.
  void SetUp() override {
    fs::copy(BK_FIXTURES_DIR "/webroot", root_, fs::copy_options::recursive);
    // Lets "a/../.." resolve on disk, so a lexical slip would really reach the secret.
    fs::create_directory(root_ / "a");
    // The file sits beside "webroot" in the same temporary folder, so one ".." from the root is
    // enough to name it.
    write_file(dir_ / "secret.txt", kSecret);
  }

  // Builds an HTTP/1.1 request, passes it through route() with this fixture's event list and page
  // cache, and returns what the client would get. Requests within one test share that cache, which
  // the freshness test depends on.
  Response request(http::verb method, const std::string& target,
                   std::optional<std::string> range = std::nullopt, std::string body = {}) {
    Request request{method, target, 11};
    // No range and an empty range are different requests: std::nullopt leaves the header out,
    // while "" sends a Range header with an empty value.
    if (range) request.set(http::field::range, *range);
    request.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    request.prepare_payload();
    return with_body(route(request, root_.string(),
                           [this](json event) { events_.push_back(event); }, pages_));
  }
  // The response as the client sees it: a file part's bytes read into the body, which
  // its Content-Length must count already.
  static Response with_body(Answer answer) {
    // Without a file part the response already carries its whole body, if it has one.
    if (!answer.file) return std::move(answer.response);
    std::string bytes(answer.file->length, '\0');
    // pread takes the offset as an argument and leaves the file position alone. For
    // "bytes=100-199" the part should be 100 bytes from offset 100. A short read fails the next
    // check instead of passing as zero bytes.
    const auto got = ::pread(answer.file->file.get(), bytes.data(), bytes.size(),
                             static_cast<off_t>(answer.file->offset));
    EXPECT_EQ(got, static_cast<ssize_t>(bytes.size()));
    // Compared before the body is filled in, so the header must have been set from the part's
    // length by route().
    EXPECT_EQ(header(answer.response, http::field::content_length), std::to_string(bytes.size()));
    answer.response.body() = std::move(bytes);
    return std::move(answer.response);
  }
  Response get(const std::string& target, std::optional<std::string> range = std::nullopt) {
    return request(http::verb::get, target, std::move(range));
  }
  // Reads from disk at the time of the call, so a test sees what a request has just written.
  std::string file(const std::string& name) const { return read_file(root_ / name); }
  // From now on the page cache's clock runs that many seconds ahead of the wall clock.
  void clock_ahead(time_t seconds) { clock_ahead_ = seconds; }

  static constexpr const char* kSecret = "secret outside the web root";
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in declaration
  // order.
  fs::path root_ = dir_ / "webroot";
  std::vector<json> events_;
  // The cache's clock reads this on each call, so clock_ahead() takes effect at once, without
  // building a new cache.
  time_t clock_ahead_ = 0;
  PageCache pages_{[this] {
    std::timespec now = PageCache::wall_clock();
    now.tv_sec += clock_ahead_;
    return now;
  }};
};

// A query string plays no part in finding the file: "/main.html?v=3" gives the same bytes as "/".
TEST_F(HttpRoute, RootAndMainPageAreTheSameFile) {
  const std::string main = file("main.html");
  for (const char* target : {"/", "/main.html", "/main.html?v=3"}) {
    SCOPED_TRACE(target);
    const Response response = get(target);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(response.body(), main);
    EXPECT_EQ(header(response, http::field::content_type), "text/html");
    EXPECT_EQ(header(response, http::field::content_length), std::to_string(main.size()));
  }
}

TEST_F(HttpRoute, TestPageLinksTheStylesheetAndInsertsTheTestBody) {
  // Pins the inserted text's length, so an accidental edit of the constant is noticed here and not
  // as a puzzling mismatch further down.
  ASSERT_EQ(std::string(kStylesheet).size(), 64u);
  const std::string main = file("main.html");
  const auto head_end = main.find("</head>");
  const auto marker = main.find("<!--TEST-->");
  ASSERT_NE(head_end, std::string::npos);
  ASSERT_NE(marker, std::string::npos);
  // Builds the page by hand: 7 is the length of "</head>" and 11 that of "<!--TEST-->", both of
  // which are cut out. The middle piece's length is right only while the marker comes after the
  // head, as it does in the fixture's main.html.
  const std::string expected = main.substr(0, head_end) + kStylesheet +
                               main.substr(head_end + 7, marker - head_end - 7) +
                               file("test/testbody.html") + main.substr(marker + 11);

  const Response response = get("/test");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response.body(), expected);
  EXPECT_EQ(header(response, http::field::content_length), std::to_string(expected.size()));
  EXPECT_EQ(header(response, http::field::content_type), "text/html");
}

TEST_F(HttpRoute, TestPageIsServedUnchangedWithoutATestBody) {
  // Without the test body the page is main.html exactly; even the stylesheet link is left out, so
  // the insertion happens completely or not at all.
  fs::remove(root_ / "test/testbody.html");
  EXPECT_EQ(get("/test").body(), file("main.html"));
}

TEST_F(HttpRoute, InsertTestCodeReplacesEveryMarkerOnce) {
  const fs::path body_file = dir_ / "body.html";
  // The inserted texts contain the markers themselves: they must not be replaced again.
  write_file(body_file, "<p>body</head><!--TEST--></p>");
  // The last case has two of each marker, and all four are replaced. The third shows the order of
  // the output: "<head>", then the link text with its own "</head>", then the body file's contents
  // unchanged.
  const struct {
    const char* page;
    std::string expected;
  } cases[] = {
      {"", ""},
      {"no markers", "no markers"},
      {"<head></head><!--TEST-->",
       std::string("<head>") + kStylesheet + "<p>body</head><!--TEST--></p>"},
      {"</head>|</head>|<!--TEST-->|<!--TEST-->",
       std::string(kStylesheet) + "|" + kStylesheet +
           "|<p>body</head><!--TEST--></p>|<p>body</head><!--TEST--></p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const auto page = insert_test_code(body_file.string(), c.page);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(*page, c.expected);
  }
  // A missing body file is an error even for a page that has no "<!--TEST-->" to fill.
  EXPECT_FALSE(insert_test_code((dir_ / "missing.html").string(), "</head>").has_value());
}

TEST_F(HttpRoute, FilesAreServedWhole_InBinary_WithTheirExtensionsContentType) {
  // Names without an extension, and extensions such as .png and .bin, fall back to "text/plain".
  // The empty file checks that zero bytes still give a 200 and a Content-Length of 0.
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"main.html", "text/html"},       {"style.css", "text/css"},
      {"app.js", "application/javascript"}, {"photo.jpg", "image/jpeg"},
      {"sound.wav", "audio/wave"},      {"image.png", "text/plain"},
      {"README", "text/plain"},         {"data1000.bin", "text/plain"},
      {"empty.txt", "text/plain"},      {"with space.txt", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string target = std::string("/") + c.name;
    // A raw space would end the target in a request line, so it is sent escaped. One replacement
    // is enough for the names listed here.
    if (const auto space = target.find(' '); space != std::string::npos) {
      target.replace(space, 1, "%20");
    }
    const Response response = get(target);
    EXPECT_EQ(response.result(), http::status::ok);
    EXPECT_EQ(header(response, http::field::content_type), c.type);
    const std::string bytes = file(c.name);
    EXPECT_EQ(response.body(), bytes);
    EXPECT_EQ(header(response, http::field::content_length), std::to_string(bytes.size()));
  }
  EXPECT_TRUE(events_.empty());
}

TEST_F(HttpRoute, PagesChangedOnDiskAreServedFresh) {
  const fs::path page = root_ / "page.html";
  write_file(page, "version one");
  // Kept so that later contents can be given the same modification time as the first.
  const auto written = fs::last_write_time(page);
  // Only pages left alone for a while are kept in memory: one just written is served
  // but not kept.
  EXPECT_EQ(get("/page.html").body(), "version one");
  EXPECT_FALSE(pages_.holds(page.string()));
  // Once it has settled it is kept, and served from memory.
  clock_ahead(PageCache::kSettleSeconds + 1);
  EXPECT_EQ(get("/page.html").body(), "version one");
  // Stops the test if the page is not cached, because the replacement checks below would then pass
  // without exercising the cache at all.
  ASSERT_TRUE(pages_.holds(page.string()));
  EXPECT_EQ(get("/page.html").body(), "version one");

  // Same size, and the modification time put back as "cp -p" or "touch -d" would.
  write_file(page, "version two");
  // "version one" and "version two" are both 11 bytes, so with the time restored neither size nor
  // modification time tells them apart. The cache has to notice the change by something else.
  fs::last_write_time(page, written);
  EXPECT_EQ(get("/page.html").body(), "version two");

  // Renamed into place over the old page, again with the same size and time.
  write_file(root_ / "page.tmp", "version 333");
  // Set before the rename, which keeps a file's modification time, so the new page arrives already
  // looking as old as the one it replaces.
  fs::last_write_time(root_ / "page.tmp", written);
  fs::rename(root_ / "page.tmp", page);
  EXPECT_EQ(get("/page.html").body(), "version 333");

  // The clock is still ahead here, so this freshly written page already counts as settled.
  write_file(page, "a longer version four");
  const Response longer = get("/page.html");
  EXPECT_EQ(longer.body(), "a longer version four");
  EXPECT_EQ(header(longer, http::field::content_length), "21");

  // A page that was served a moment ago must not live on in memory once its file is gone.
  fs::remove(page);
  EXPECT_EQ(get("/page.html").result(), http::status::not_found);
}

TEST_F(HttpRoute, MissingFilesAndFoldersAnswerNotFound) {
  // "/test" with GET is the test page, but "/test/" names the folder, and a folder is answered
  // like a missing file, without a listing.
  const struct {
    http::verb method;
    const char* target;
  } cases[] = {
      {http::verb::get, "/missing.html"},
      {http::verb::get, "/firmware/vorn"},
      {http::verb::get, "/test/"},
      // Only GET rewrites "/" and "/test"; elsewhere they name the folders.
      {http::verb::post, "/"},
      {http::verb::post, "/test"},
      {http::verb::get, "/missing.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response response = request(c.method, c.target);
    EXPECT_EQ(response.result(), http::status::not_found);
    EXPECT_EQ(response.body(), "Not Found");
    EXPECT_EQ(header(response, http::field::content_length), "9");
  }
  // The file is looked up before the range matters: a missing file gives 404, not 416 or 500.
  const Response ranged = get("/missing.bin", "bytes=0-9");
  EXPECT_EQ(ranged.result(), http::status::not_found);
}

TEST_F(HttpRoute, RangesOnA1000ByteFile) {
  const std::string bytes = file("data1000.bin");
  ASSERT_EQ(bytes.size(), 1000u);
  // start and end are the inclusive bounds after adjustment. An end past the file is cut to 999,
  // and a start past it becomes the last byte, so "bytes=5000-" yields one byte and not a 416.
  // Bounds that are missing or not numbers become 0 and 999.
  const struct {
    const char* range;
    std::size_t start;
    std::size_t end;
  } cases[] = {
      {"bytes=0-99", 0, 99},      {"bytes=900-5000", 900, 999}, {"bytes=5000-", 999, 999},
      {"bytes=10-", 10, 999},     {"bytes=0-0", 0, 0},          {"bytes=999-999", 999, 999},
      {"bytes=x-y", 0, 999},      {"bytes=-", 0, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const Response response = get("/data1000.bin", c.range);
    EXPECT_EQ(response.result(), http::status::partial_content);
    EXPECT_EQ(header(response, http::field::content_range),
              "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/1000");
    // Both bounds are included, hence the 1: "bytes=900-5000" becomes 900-999, which is 100 bytes.
    const std::size_t length = c.end - c.start + 1;
    EXPECT_EQ(header(response, http::field::content_length), std::to_string(length));
    EXPECT_EQ(header(response, http::field::content_type), "text/plain");
    EXPECT_EQ(response.body(), bytes.substr(c.start, length));
  }
  // Ranges outside the firmware folder report no progress.
  EXPECT_TRUE(events_.empty());
}

TEST_F(HttpRoute, UnusableRangesAreRefusedWithoutHarm) {
  const struct {
    const char* target;
    const char* range;
    http::status status;
    const char* content_range;
    const char* body;
  } cases[] = {
      {"/data1000.bin", "bytes=5", http::status::internal_server_error, "",
       "Internal Server Error"},
      {"/data1000.bin", "", http::status::internal_server_error, "", "Internal Server Error"},
      {"/data1000.bin", "bytes=50-10", http::status::range_not_satisfiable, "bytes */1000", ""},
      {"/empty.txt", "bytes=0-10", http::status::range_not_satisfiable, "bytes */0", ""},
      {"/empty.txt", "bytes=0-", http::status::range_not_satisfiable, "bytes */0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.range);
    const Response response = get(c.target, c.range);
    EXPECT_EQ(response.result(), c.status);
    // An empty expectation here means that the 500 answers carry no Content-Range.
    EXPECT_EQ(header(response, http::field::content_range), c.content_range);
    EXPECT_EQ(response.body(), c.body);
  }
  // The same route still serves afterwards.
  EXPECT_EQ(get("/data1000.bin", "bytes=0-9").result(), http::status::partial_content);
}

TEST_F(HttpRoute, RangedFirmwareDownloadReportsProgressOncePerRequest) {
  const Response first = get("/firmware/vorn/fw.bin", "bytes=100-199");
  EXPECT_EQ(first.result(), http::status::partial_content);
  EXPECT_EQ(first.body(), file("firmware/vorn/fw.bin").substr(100, 100));
  ASSERT_EQ(events_.size(), 1u);
  // The event holds the bounds actually served and the full file size. Comparing parsed JSON
  // leaves the order of keys out of the test.
  EXPECT_EQ(events_[0],
            json::parse(R"({"action":"firmware","end":199,"response":"vorn","start":100,"total":300})"));

  get("/firmware/vorn/fw.bin", "bytes=250-");
  ASSERT_EQ(events_.size(), 2u);
  // The open end of "bytes=250-" is reported as 299, the last byte of the 300-byte file.
  EXPECT_EQ(events_[1],
            json::parse(R"({"action":"firmware","end":299,"response":"vorn","start":250,"total":300})"));

  // A whole download is not reported.
  EXPECT_EQ(get("/firmware/vorn/fw.bin").result(), http::status::ok);
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(HttpRoute, PathsLeavingTheWebRootAreNotFound) {
  // Each of these, glued naively to the web root, names the secret file.
  const char* targets[] = {
      "/../secret.txt",          "/a/../../secret.txt",   "/%2e%2e/secret.txt",
      "/%2E%2E/secret.txt",      "/..%2fsecret.txt",      "/a%2f..%2f..%2fsecret.txt",
      "/..%5csecret.txt",        "/..\\secret.txt",       "/secret.txt%00",
      "/main.html%00/../../secret.txt", "..%2fsecret.txt", "/%",
      "/%zz",                    "/..",
  };
  for (const char* target : targets) {
    // Each target is tried with and without a range, so that neither way of serving a file skips
    // the path check.
    for (const auto& range : {std::optional<std::string>{}, std::optional<std::string>{"bytes=0-"}}) {
      SCOPED_TRACE(std::string(target) + (range ? " ranged" : ""));
      const Response response = get(target, range);
      // Malformed escapes such as "/%" and "/%zz" get the same answer as a missing file, not a
      // separate error.
      EXPECT_EQ(response.result(), http::status::not_found);
      EXPECT_EQ(response.body(), "Not Found");
    }
  }
  // Escapes that stay inside the root are decoded and served.
  EXPECT_EQ(get("/main%2ehtml").body(), file("main.html"));
  // An escaped slash works as a folder separator once decoded, so the path has to be judged after
  // decoding.
  EXPECT_EQ(get("/firmware%2fvorn/fw.bin").body(), file("firmware/vorn/fw.bin"));
}

TEST_F(HttpRoute, HeadAnswersTheLengthWithoutTheBody) {
  const Response response = request(http::verb::head, "/data1000.bin");
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(header(response, http::field::content_length), "1000");
  // with_body() would have filled the body from a file part, so an empty one also shows that HEAD
  // hands none over.
  EXPECT_TRUE(response.body().empty());
}

TEST_F(HttpRoute, PostedPageIsWrittenToCompiledHtml) {
  const std::string page(300, 'p');
  const Response response = request(http::verb::post, "/compiled", std::nullopt, page);
  EXPECT_EQ(response.result(), http::status::ok);
  // The answer is the number of bytes received, as decimal text.
  EXPECT_EQ(response.body(), "300");
  EXPECT_EQ(file("compiled.html"), page);

  // A second upload replaces the first.
  EXPECT_EQ(request(http::verb::post, "/compiled", std::nullopt, "short").body(), "5");
  // The whole file is compared, so nothing of the 300 earlier bytes may remain behind the 5 new
  // ones.
  EXPECT_EQ(file("compiled.html"), "short");
}

TEST_F(HttpRoute, UploadAnswersTheSizeOfEveryChunk) {
  const std::string a(4096, 'a');
  const std::string b(1024, 'b');
  CompiledUpload upload(root_.string());
  // The first chunk arrives in two pieces.
  upload.write(std::string_view(a).substr(0, 1000), false);
  upload.write(std::string_view(a).substr(1000), true);
  upload.write(b, true);
  const Response response = upload.finish(11, true);
  EXPECT_EQ(response.result(), http::status::ok);
  // The sizes are joined without a separator: "4096" and "1024" make these 8 characters.
  EXPECT_EQ(response.body(), "40961024");
  EXPECT_EQ(header(response, http::field::content_length), "8");
  EXPECT_EQ(file("compiled.html"), a + b);
}

TEST_F(HttpRoute, UploadToAnUnwritableRootAnswersEmptyAndWritesNothing) {
  const fs::path missing_root = dir_ / "no-such-folder";
  CompiledUpload upload(missing_root.string());
  upload.write("page", true);
  const Response response = upload.finish(11, true);
  EXPECT_EQ(response.result(), http::status::ok);
  // The status stays 200, so the empty body is the sign that nothing was stored; a successful
  // write of this 4-byte chunk would have answered "4".
  EXPECT_EQ(response.body(), "");
  EXPECT_FALSE(fs::exists(missing_root));
}

}  // namespace
}  // namespace bk::webserver
