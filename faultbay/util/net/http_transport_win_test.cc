// HttpTransportWin against the local collection server (standins/collection_server.py),
// which checks the chunked framing byte for byte and records what it received.
#include "faultbay/util/net/http_transport_win.h"

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "faultbay/util/net/http_multipart_builder.h"
#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"
#include "test/collection_server_client.h"

namespace faultbay {
namespace {

using kestrel_test::FetchJson;
using kestrel_test::JsonValue;

// Fixture for the tests that need the running server. They send through HttpTransport, then read
// back with FetchJson what the server recorded, so the checks see what arrived rather than what
// Execute believes it sent. server_ is the base URL that uploads and record queries are both built
// on.
class HttpTransportWinTest : public testing::Test {
 protected:
  void SetUp() override {
    server_ = kestrel_test::CollectionServerUrl();
    // A skip in SetUp keeps the test body from running, so the bodies can rely on server_ being
    // non-empty.
    if (server_.empty()) GTEST_SKIP() << "FAULTBAY_COLLECTION_SERVER is not set";
  }

  // The server's record of the `index`-th upload request.
  JsonValue Request(int index) {
    // Records count from 0 in order of arrival. Tests that ask for record 0 as their own depend on
    // the server's list being empty when they start.
    std::optional<JsonValue> record = FetchJson(server_ + "/requests/" + std::to_string(index));
    EXPECT_TRUE(record) << "no record of request " << index;
    // EXPECT_TRUE doesn't stop the test, so a default value is returned in place of dereferencing
    // an empty optional.
    return record ? *record : JsonValue();
  }

  int RequestCount() {
    std::optional<JsonValue> all = FetchJson(server_ + "/requests");
    // -1 keeps a failed fetch apart from an empty list, which gives 0.
    return all ? static_cast<int>(all->size()) : -1;
  }

  static std::vector<int> ChunkSizes(const JsonValue& record) {
    std::vector<int> sizes;
    for (const JsonValue& v : record["chunk_sizes"].array) sizes.push_back(static_cast<int>(v.number));
    return sizes;
  }

  static std::string Header(const JsonValue& record, const std::string& name) {
    for (const JsonValue& pair : record["headers"].array) {
      // Header names compare without regard to case, and the first match wins. Each entry is a
      // name and value pair.
      if (_stricmp(pair[0].string.c_str(), name.c_str()) == 0) return pair[1].string;
    }
    // A marker rather than "", so that a missing header differs from one with an empty value.
    return "<absent>";
  }

  std::string server_;
};

// The sizes sit around the 32768 bytes that Execute asks of the stream at a time. 40000 bytes make
// a chunk of 32768, one of 7232 and the closing one of 0. An exactly full piece adds no extra data
// chunk: the next read returns 0 and only the last chunk follows.
TEST_F(HttpTransportWinTest, ChunkedFramingOfDifferentBodySizes) {
  const struct {
    const char* name;
    size_t size;
    // Expected data sizes in sending order, the closing 0 included.
    std::vector<int> chunks;
  } cases[] = {
      {"empty body: only the last chunk", 0, {0}},
      {"a 10-byte piece", 10, {10, 0}},
      {"exactly one full piece", 32768, {32768, 0}},
      {"a full piece and a short one", 40000, {32768, 7232, 0}},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'x');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    std::unique_ptr<HttpTransport> http = HttpTransport::Create();
    http->SetUrl(server_ + "/upload/status/200");
    http->SetHeader("Content-Type", "text/plain");
    http->SetBodyStream(std::make_unique<StringBodyStream>(body));
    std::string response;
    EXPECT_TRUE(http->Execute(&response));
    // Records pile up across the cases of this test, so the first case reads record 0 and the
    // fourth reads record 3.
    JsonValue record = Request(index++);
    EXPECT_TRUE(record["complete"].boolean);
    EXPECT_TRUE(record["chunked"].boolean);
    EXPECT_EQ(ChunkSizes(record), c.chunks);
    // Framing errors would be listed here; the body itself is not multipart.
    for (const JsonValue& e : record["errors"].array) {
      EXPECT_EQ(e.string.find("chunk"), std::string::npos) << e.string;
    }
    // The test sets no method, so this is the default of HttpTransport.
    EXPECT_EQ(record["method"].string, "POST");
  }
}

// Takes a report through the whole path: the builder makes a gzipped multipart body, Execute sends
// it, and the returned id fetches the server's parsed view for comparison with the input.
TEST_F(HttpTransportWinTest, MultipartGzipUploadIsParsedByAnIndependentParser) {
  std::string dump(300000, '\0');
  // Computed bytes make each run send the same dump: index 0 gives 0, index 1 gives 7919 >> 5 =
  // 247.
  for (size_t i = 0; i < dump.size(); ++i) dump[i] = static_cast<char>((i * 7919) >> 5);
  // The builder receives a pointer to this object. Being declared before builder and http, it is
  // destroyed after both.
  StringFile dump_file(dump);
  MultipartBuilder builder;
  builder.EnableGzip(true);
  builder.AddFormField("prod", "Kestrel");
  builder.AddFormField("ver", "1.2.3 beta");
  // The quote is expected back as %22 in the name below; sent raw, it would end the quoted name in
  // the part's header.
  builder.AddFormField("na\"me", "quoted");
  builder.AddFileField("upload_file_minidump", "report.dmp", &dump_file,
                       "application/octet-stream");

  std::unique_ptr<HttpTransport> http = HttpTransport::Create();
  // Execute keeps the query and cuts the text from '#' on, which the target check below confirms.
  http->SetUrl(server_ + "/upload?product=Kestrel#fragment-not-sent");
  HttpHeaders headers;
  // The content headers must go to the transport along with the body: without the boundary in
  // Content-Type the server couldn't split the parts.
  builder.FillContentHeaders(&headers);
  for (const auto& [name, value] : headers) http->SetHeader(name, value);
  http->SetBodyStream(builder.BuildBody());
  http->SetTimeout(60.0);
  std::string report_id;
  ASSERT_TRUE(http->Execute(&report_id));
  // Fatal on mismatch, because the answer becomes part of the next URL.
  ASSERT_EQ(report_id.size(), 16u) << report_id;

  std::optional<JsonValue> record = FetchJson(server_ + "/reports/" + report_id);
  ASSERT_TRUE(record);
  for (const JsonValue& e : (*record)["errors"].array) ADD_FAILURE() << e.string;
  EXPECT_TRUE((*record)["ok"].boolean);
  EXPECT_EQ((*record)["target"].string, "/upload?product=Kestrel");
  EXPECT_EQ(Header(*record, "Content-Encoding"), "gzip");
  EXPECT_EQ(Header(*record, "Content-Type"),
            "multipart/form-data; boundary=" + builder.boundary());
  EXPECT_EQ((*record)["fields"]["prod"].string, "Kestrel");
  EXPECT_EQ((*record)["fields"]["ver"].string, "1.2.3 beta");
  EXPECT_EQ((*record)["fields"]["na%22me"].string, "quoted");
  const JsonValue& file = (*record)["files"]["upload_file_minidump"];
  EXPECT_EQ(file["filename"].string, "report.dmp");
  EXPECT_EQ(file["content_type"].string, "application/octet-stream");
  // The size is that of the dump before compression, 300000 bytes, so it also shows that the gzip
  // stream arrived whole.
  EXPECT_EQ(static_cast<size_t>(file["size"].number), dump.size());
  // Every chunk but the last two (the short one and the empty one) is a full piece.
  std::vector<int> chunks = ChunkSizes(*record);
  // Fatal, because back() on an empty vector is undefined.
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks.back(), 0);
  // Written as i + 2 < size() because size() - 2 would wrap for short lists. With sizes 32768,
  // 32768, 500, 0 it checks the first two.
  for (size_t i = 0; i + 2 < chunks.size(); ++i) EXPECT_EQ(chunks[i], 32768);
}

TEST_F(HttpTransportWinTest, StatusRange) {
  const struct {
    int status;
    bool success;
  } cases[] = {{200, true}, {201, true}, {203, true}, {204, false},
               {302, false}, {404, false}, {500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::unique_ptr<HttpTransport> http = HttpTransport::Create();
    http->SetUrl(server_ + "/upload/status/" + std::to_string(c.status));
    http->SetBodyStream(std::make_unique<StringBodyStream>("body"));
    std::string response = "unchanged";
    EXPECT_EQ(http->Execute(&response), c.success);
    if (c.success) {
      EXPECT_EQ(response, "status requested by the path\n");
      EXPECT_EQ(http->failure(), HttpTransport::Failure::kNone);
    } else {
      // A whole answer that says no.
      EXPECT_EQ(http->failure(), HttpTransport::Failure::kRefused);
      EXPECT_EQ(response, "unchanged");
    }
  }
}

// A Content-Length that parses as a decimal number makes Execute write the body without chunk
// framing and hand the number to WinHttpSendRequest as the total length. Execute doesn't add the
// caller's header line itself, so the value seen by the server comes from that total.
TEST_F(HttpTransportWinTest, ContentLengthTurnsChunkingOff) {
  std::unique_ptr<HttpTransport> http = HttpTransport::Create();
  http->SetUrl(server_ + "/upload/status/200");
  // Must equal the body's length: "hello world" has 11 bytes.
  http->SetHeader("Content-Length", "11");
  http->SetBodyStream(std::make_unique<StringBodyStream>("hello world"));
  // With a null response pointer Execute returns after the status check and reads no answer body.
  EXPECT_TRUE(http->Execute(nullptr));
  JsonValue record = Request(0);
  EXPECT_FALSE(record["chunked"].boolean);
  EXPECT_EQ(Header(record, "Transfer-Encoding"), "<absent>");
  EXPECT_EQ(Header(record, "Content-Length"), "11");
  EXPECT_TRUE(record["complete"].boolean);
}

TEST_F(HttpTransportWinTest, StalledAnswerTimesOut) {
  std::unique_ptr<HttpTransport> http = HttpTransport::Create();
  http->SetUrl(server_ + "/upload/stall");
  http->SetBodyStream(std::make_unique<StringBodyStream>("body"));
  http->SetTimeout(3.0);
  const ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(http->Execute(nullptr));
  const ULONGLONG elapsed = GetTickCount64() - start;
  // The lower bound shows that Execute waited for the 3000 ms time-out and didn't fail at once,
  // with some slack for timer granularity. The upper bound stays well under the 90 s default for
  // the answer's headers, so a time-out that wasn't applied would show.
  EXPECT_GE(elapsed, 2500u);
  EXPECT_LT(elapsed, 20000u);
}

// A 200 whose answer is not whole says nothing about the request: the server may have
// answered before it read a byte of it. Each is followed by an honest request to the
// same server, which must not be sent over the connection of the broken answer.
TEST_F(HttpTransportWinTest, AnswerThatIsNotWholeFails) {
  const struct {
    const char* path;
    const char* what;
  } cases[] = {
      {"/upload/cut/1000/10", "Content-Length 1000, 10 bytes, then the close"},
      {"/upload/cut/8/0", "Content-Length 8, then the close"},
      {"/upload/long/2000000", "an answer longer than the most that is read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<HttpTransport> http = HttpTransport::Create();
    http->SetUrl(server_ + c.path);
    http->SetBodyStream(std::make_unique<StringBodyStream>(std::string(5000, 'b')));
    http->SetTimeout(10.0);
    std::string response = "unchanged";
    EXPECT_FALSE(http->Execute(&response));
    EXPECT_EQ(http->failure(), HttpTransport::Failure::kNoWholeAnswer);
    EXPECT_EQ(response, "unchanged");

    std::unique_ptr<HttpTransport> honest = HttpTransport::Create();
    honest->SetUrl(server_ + "/upload/status/200");
    honest->SetBodyStream(std::make_unique<StringBodyStream>("body"));
    honest->SetTimeout(10.0);
    EXPECT_TRUE(honest->Execute(&response));
    EXPECT_EQ(response, "status requested by the path\n");
  }
}

// Wine exports wine_get_version from its ntdll; Windows does not.
bool RunningOnWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A chunked answer whose first size line is not hex. Windows' WinHTTP fails the read;
// Wine's asynchronous WinHTTP ends the body there without an error (its synchronous
// read fails), so the transport sees an empty whole answer: a deviation of Wine. The
// connection is not used again either way.
TEST_F(HttpTransportWinTest, MalformedChunkInTheAnswer) {
  std::unique_ptr<HttpTransport> http = HttpTransport::Create();
  http->SetUrl(server_ + "/upload/bad-chunk/size");
  http->SetBodyStream(std::make_unique<StringBodyStream>("body"));
  http->SetTimeout(10.0);
  std::string response = "unchanged";
  const bool executed = http->Execute(&response);
  if (RunningOnWine()) {
    EXPECT_TRUE(executed);
    EXPECT_EQ(response, "");
    std::cout << "note: Wine's WinHTTP took the malformed chunk for the end of the body\n";
  } else {
    EXPECT_FALSE(executed);
    EXPECT_EQ(http->failure(), HttpTransport::Failure::kNoWholeAnswer);
  }
  std::unique_ptr<HttpTransport> honest = HttpTransport::Create();
  honest->SetUrl(server_ + "/upload/status/200");
  honest->SetBodyStream(std::make_unique<StringBodyStream>("body"));
  honest->SetTimeout(10.0);
  EXPECT_TRUE(honest->Execute(&response));
  EXPECT_EQ(response, "status requested by the path\n");
}

// A server that sends its answer a byte at a time, each well within the time-out,
// cannot hold the exchange much past the time-out: the bound is for the whole
// exchange, not for each read.
TEST_F(HttpTransportWinTest, TrickledAnswerEndsAtTheBound) {
  const struct {
    const char* path;
    const char* what;
  } cases[] = {
      {"/upload/drip/1500", "the head and the body, a byte every 1.5 s"},
      {"/upload/drip-body/1500", "the head at once, then a body byte every 1.5 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<HttpTransport> http = HttpTransport::Create();
    http->SetUrl(server_ + c.path);
    http->SetBodyStream(std::make_unique<StringBodyStream>("body"));
    http->SetTimeout(4.0);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(http->Execute(nullptr));
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_EQ(http->failure(), HttpTransport::Failure::kNoWholeAnswer);
    EXPECT_GE(elapsed, 3500u);
    EXPECT_LT(elapsed, 6000u) << "the whole answer takes about 100 s";
  }
}

TEST_F(HttpTransportWinTest, DroppedConnectionFails) {
  std::unique_ptr<HttpTransport> http = HttpTransport::Create();
  http->SetUrl(server_ + "/upload/drop");
  http->SetBodyStream(std::make_unique<StringBodyStream>("body"));
  std::string response = "unchanged";
  EXPECT_FALSE(http->Execute(&response));
  EXPECT_EQ(http->failure(), HttpTransport::Failure::kNoWholeAnswer);
  EXPECT_EQ(RequestCount(), 1);
}

TEST_F(HttpTransportWinTest, BodyStreamErrorFails) {
  // Fails on the first read, when the request headers have been sent but no chunk has. Execute
  // must then return false without writing the last chunk, which would pass the body off as
  // complete.
  class FailingStream : public HttpBodyStream {
   public:
    HttpBodyRead ReadChunk(uint8_t*, size_t) override { return -1; }
  };
  std::unique_ptr<HttpTransport> http = HttpTransport::Create();
  http->SetUrl(server_ + "/upload/status/200");
  http->SetBodyStream(std::make_unique<FailingStream>());
  http->SetTimeout(5.0);
  EXPECT_FALSE(http->Execute(nullptr));
}

// These tests use no fixture, so they run without the collection server. The first two URLs lack a
// scheme that WinHTTP supports; the third parses, and fails only once the request tries to
// connect.
TEST(HttpTransportWinOfflineTest, UnusableUrlsFail) {
  const char* urls[] = {
      "not a url",
      "ftp://127.0.0.1/upload",
      "http://127.0.0.1:1/upload",  // nothing listens on port 1
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    std::unique_ptr<HttpTransport> http = HttpTransport::Create();
    http->SetUrl(url);
    http->SetBodyStream(std::make_unique<StringBodyStream>("body"));
    http->SetTimeout(5.0);
    EXPECT_FALSE(http->Execute(nullptr));
  }
}

// The fixed file information of a module's version resource, read here without the
// code under test.
[[nodiscard]] std::optional<VS_FIXEDFILEINFO> FileVersion(const wchar_t* module) {
  DWORD size = GetFileVersionInfoSizeW(module, nullptr);
  if (size == 0) return std::nullopt;
  std::vector<uint8_t> data(size);
  if (!GetFileVersionInfoW(module, 0, size, data.data())) return std::nullopt;
  VS_FIXEDFILEINFO* info = nullptr;
  UINT info_size = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &info_size)) {
    return std::nullopt;
  }
  // info points into data, which is freed on return, so the structure is returned by value.
  return *info;
}

// Each DWORD holds two parts, high word first: 0x000A0000 and 0x4A610001 give "10.0.19041.1".
std::string Dotted(const VS_FIXEDFILEINFO& v) {
  return std::to_string(HIWORD(v.dwFileVersionMS)) + "." +
         std::to_string(LOWORD(v.dwFileVersionMS)) + "." +
         std::to_string(HIWORD(v.dwFileVersionLS)) + "." +
         std::to_string(LOWORD(v.dwFileVersionLS));
}

TEST(HttpTransportWinOfflineTest, UserAgent) {
  std::string expected = "Faultbay/0.8.0 WinHTTP";
  std::optional<VS_FIXEDFILEINFO> winhttp = FileVersion(L"winhttp.dll");
  ASSERT_TRUE(winhttp);
  expected += "/" + Dotted(*winhttp);
  std::optional<VS_FIXEDFILEINFO> kernel32 = FileVersion(L"kernel32.dll");
  ASSERT_TRUE(kernel32);
  // VOS_NT_WINDOWS32 combines two flags, so the masked value is compared with the whole constant;
  // a non-zero test would accept either flag alone.
  if ((kernel32->dwFileOS & VOS_NT_WINDOWS32) == VOS_NT_WINDOWS32) {
    // No "; WoW64" is expected, as the test assumes a native 64-bit process.
    expected += " Windows_NT/" + Dotted(*kernel32) + " (x64)";
  } else {
    // Wine's kernel32.dll declares its file OS as VOS_UNKNOWN (0), so the agent has no
    // platform part there; Windows' kernel32.dll declares VOS_NT_WINDOWS32.
    std::cout << "note: kernel32.dll file OS is 0x" << std::hex << kernel32->dwFileOS
              << ", not VOS_NT_WINDOWS32: no Windows_NT part in the user agent\n";
  }
  EXPECT_EQ(internal::HttpUserAgent(), expected);
}

TEST(HttpTransportWinOfflineTest, ErrorTexts) {
  // A system message: line breaks folded, the trailing blank gone, the code in hex.
  const std::string not_found = internal::WinHttpErrorText("WinHttpOpen", ERROR_FILE_NOT_FOUND);
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(not_found.rfind("WinHttpOpen: ", 0), 0u) << not_found;
  EXPECT_EQ(not_found.substr(not_found.size() - 6), " (0x2)") << not_found;
  EXPECT_EQ(not_found.find('\n'), std::string::npos) << not_found;
  EXPECT_EQ(not_found.find('\r'), std::string::npos) << not_found;
  // Two blanks before the bracket would mean that the message kept its trailing one.
  EXPECT_EQ(not_found.find("  ("), std::string::npos) << not_found;
  EXPECT_GT(not_found.size(), strlen("WinHttpOpen:  (0x2)")) << not_found;

  // A code that no message table knows.
  const std::string unknown = internal::WinHttpErrorText("WinHttpOpen", 0x2FFFFFFF);
  EXPECT_EQ(unknown.rfind("WinHttpOpen: error 0x", 0), 0u) << unknown;
  EXPECT_NE(unknown.find(" while retrieving error 0x2fffffff"), std::string::npos) << unknown;

  // ERROR_WINHTTP_TIMEOUT comes from winhttp.dll's message table on Windows. Wine's
  // winhttp.dll has none, so the fallback text appears there.
  ASSERT_TRUE(LoadLibraryW(L"winhttp.dll"));
  const std::string timeout = internal::WinHttpErrorText("WinHttpSendRequest", 12002);
  if (timeout.find("while retrieving") != std::string::npos) {
    // 0x13d (317) is the system's error for a message number that isn't found; 0x2ee2 is 12002.
    EXPECT_EQ(timeout, "WinHttpSendRequest: error 0x13d while retrieving error 0x2ee2");
    std::cout << "note: winhttp.dll has no message for 12002: " << timeout << "\n";
  } else {
    EXPECT_EQ(timeout.rfind("WinHttpSendRequest: ", 0), 0u) << timeout;
    EXPECT_EQ(timeout.substr(timeout.size() - 9), " (0x2ee2)") << timeout;
  }
}

// 32768 is the size of a full piece. The last value needs eight digits, the most that fit with
// CRLF in the 10 bytes Execute keeps before the data.
TEST(HttpTransportWinOfflineTest, ChunkSizeText) {
  EXPECT_EQ(internal::ChunkSizeText(1), "1");
  EXPECT_EQ(internal::ChunkSizeText(10), "a");
  EXPECT_EQ(internal::ChunkSizeText(32768), "8000");
  EXPECT_EQ(internal::ChunkSizeText(0xABCDEF12), "abcdef12");
}

}  // namespace
}  // namespace faultbay
