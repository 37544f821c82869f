/*
 * Checks the multipart body against literal expected bytes, built around the random boundary that
 * each builder reports. Further cases cover the boundary's shape, field name escaping, replacement
 * of a field by one of the same name, and the fatal check on content types. The gzip case inflates
 * a compressed body and compares it with an uncompressed one from a second builder, after
 * exchanging the boundaries.
 */
#include "faultbay/util/net/http_multipart_builder.h"

#include <zlib.h>

#include <set>
#include <string>

#include "faultbay/util/string_file.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

std::string ReadAll(HttpBodyStream* stream) {
  std::string out;
  uint8_t buffer[1000];
  HttpBodyRead n;
  while ((n = stream->ReadChunk(buffer, sizeof(buffer))) > 0) {
    out.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
  }
  // The loop stops on 0 and on an error alike; this tells the two apart.
  EXPECT_EQ(n, 0);
  return out;
}

TEST(MultipartBuilderTest, BoundaryHasTheFixedFrameAndRandomMiddle) {
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 200; ++i) {
    std::string b = internal::GenerateMultipartBoundary();
    // 21 characters of prefix, 32 random ones and 3 dashes make 56. The check is an ASSERT because
    // substr(53) below throws on a string shorter than 53.
    ASSERT_EQ(b.size(), 56u);
    EXPECT_EQ(b.substr(0, 21), "---MultipartBoundary-");
    EXPECT_EQ(b.substr(53), "---");
    for (char c : b.substr(21, 32)) {
      EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << b;
      characters.insert(c);
    }
    seen.insert(b);
  }
  // A repeat among 200 draws of 32 random characters is practically impossible, so a smaller set
  // would mean that the generator repeats itself.
  EXPECT_EQ(seen.size(), 200u);
  // 6400 draws from 62 characters: every one shows up (each is missed with
  // probability about 1e-45).
  EXPECT_EQ(characters.size(), 62u);
}

TEST(MultipartBuilderTest, EncodeMimeFieldEscapesOnlyTheFourBytes) {
  // The case with a NUL gives its length of 8 explicitly, since construction from the bare literal
  // would stop at the NUL. The last case shows that UTF-8 bytes above 0x7F pass unchanged.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain name_1.dmp", "plain name_1.dmp"},
      {"a\"b", "a%22b"},
      {"line\nfeed", "line%0afeed"},
      {"cr\r", "cr%0d"},
      {"100%", "100%25"},
      {std::string("nul\0byte", 8), std::string("nul\0byte", 8)},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeMimeField(c.in), c.out);
  }
}

TEST(MultipartBuilderTest, BodyLayoutByteForByte) {
  MultipartBuilder builder;
  const std::string& b = builder.boundary();
  StringFile dump(std::string("MDMP\x93\xa7\0\0", 8));
  StringFile log(std::string("log text"));
  // Moves past "log ", so only "text" may appear in the body.
  ASSERT_EQ(log.Seek(4, FileSeekOrigin::kBegin), 4);
  // The fields are added out of order, with a form field after the files, so that the expected
  // text proves the sorting: prod, quote"d and ver, then the files log and upload_file_minidump.
  builder.AddFormField("ver", "1.0");
  builder.AddFormField("prod", "Kestrel");
  builder.AddFileField("upload_file_minidump", "id.dmp", &dump, "application/octet-stream");
  builder.AddFileField("log", "a\"b\n.txt", &log, "");
  builder.AddFormField("quote\"d", "v");

  HttpHeaders headers;
  builder.FillContentHeaders(&headers);
  // Comparing the whole map also proves that no Content-Encoding is set while gzip is off.
  EXPECT_EQ(headers, (HttpHeaders{{"Content-Type", "multipart/form-data; boundary=" + b}}));

  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"prod\"\r\n\r\nKestrel\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"quote%22d\"\r\n\r\nv\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"ver\"\r\n\r\n1.0\r\n" +
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"log\"; filename=\"a%22b%0a.txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\ntext\r\n" +
      "--" + b +
      "\r\nContent-Disposition: form-data; name=\"upload_file_minidump\"; "
      "filename=\"id.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
      std::string("MDMP\x93\xa7\0\0", 8) + "\r\n" + "--" + b + "--\r\n";
  // The temporary body lives until the end of the full expression, so the raw pointer stays valid
  // throughout ReadAll.
  EXPECT_EQ(ReadAll(builder.BuildBody().get()), expected);
}

TEST(MultipartBuilderTest, OneFieldPerNameWhicheverKind) {
  StringFile file(std::string("F"));
  const struct {
    const char* name;
    bool first_is_file;
    bool second_is_file;
    // Holds what follows the closing quote of the name, which is where form and file parts begin
    // to differ.
    std::string expected_part;
  } cases[] = {
      {"form replaces form", false, false, "\r\n\r\nsecond\r\n"},
      {"file replaces form", false, true, "; filename=\"f.bin\"\r\nContent-Type: x/y\r\n\r\nF\r\n"},
      {"form replaces file", true, false, "\r\n\r\nsecond\r\n"},
      {"file replaces file", true, true, "; filename=\"f.bin\"\r\nContent-Type: x/y\r\n\r\nF\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, and "file replaces form" reads it to its end; without the rewind
    // "file replaces file" would find it empty.
    ASSERT_EQ(file.Seek(0, FileSeekOrigin::kBegin), 0);
    MultipartBuilder builder;
    if (c.first_is_file) {
      builder.AddFileField("k", "old.bin", &file, "a/b");
    } else {
      builder.AddFormField("k", "first");
    }
    if (c.second_is_file) {
      builder.AddFileField("k", "f.bin", &file, "x/y");
    } else {
      builder.AddFormField("k", "second");
    }
    const std::string& b = builder.boundary();
    // The full body is compared, so a leftover first field would show up as an extra part.
    EXPECT_EQ(ReadAll(builder.BuildBody().get()),
              "--" + b + "\r\nContent-Disposition: form-data; name=\"k\"" + c.expected_part +
                  "--" + b + "--\r\n");
  }
}

TEST(MultipartBuilderTest, GzipBodyAndHeaders) {
  MultipartBuilder plain_builder;
  plain_builder.AddFormField("a", std::string(10000, 'x'));
  const std::string plain = ReadAll(plain_builder.BuildBody().get());

  MultipartBuilder builder;
  builder.EnableGzip(true);
  builder.AddFormField("a", std::string(10000, 'x'));
  HttpHeaders headers;
  builder.FillContentHeaders(&headers);
  EXPECT_EQ(headers["Content-Encoding"], "gzip");
  EXPECT_EQ(headers["Content-Type"], "multipart/form-data; boundary=" + builder.boundary());
  const std::string body = ReadAll(builder.BuildBody().get());
  ASSERT_GT(body.size(), 2u);
  EXPECT_EQ(static_cast<uint8_t>(body[0]), 0x1F);
  EXPECT_EQ(static_cast<uint8_t>(body[1]), 0x8B);
  // The value alone is 10000 bytes, so a body under 1000 shows that the data was really compressed
  // and not just wrapped.
  EXPECT_LT(body.size(), 1000u);

  z_stream z = {};
  ASSERT_EQ(inflateInit2(&z, 31), Z_OK);
  // inflate with Z_FINISH needs room for the whole result in one call; 20000 bytes hold the
  // 10000-byte value and its part framing with space to spare.
  std::string out(20000, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z.avail_in = static_cast<uInt>(body.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  // The same fields with another boundary.
  std::string expected = plain;
  // The boundary occurs twice, in the opening and the closing delimiter. The loop ends because the
  // builders drew different boundaries, so replaced text does not match again.
  for (size_t pos; (pos = expected.find(plain_builder.boundary())) != std::string::npos;) {
    expected.replace(pos, plain_builder.boundary().size(), builder.boundary());
  }
  EXPECT_EQ(out, expected);
}

TEST(MultipartBuilderDeathTest, ContentTypeWithAnUnsafeCharacterIsFatal) {
  // In this style the death test's child process starts the test binary afresh instead of
  // continuing from a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  StringFile file;
  MultipartBuilder builder;
  // CR and LF would end the Content-Type line and let the rest pass as a header of its own. The
  // second type is harmless in form but is refused as well, for its ';', space and '='. The empty
  // pattern accepts any message.
  EXPECT_DEATH(builder.AddFileField("f", "f", &file, "text/plain\r\nX-Evil: 1"), "");
  EXPECT_DEATH(builder.AddFileField("f", "f", &file, "text/plain; charset=utf-8"), "");
}

}  // namespace
}  // namespace faultbay
