#include <gtest/gtest.h>

#include <curl/curl.h>
#include <gio/gio.h>
#include <libsecret/secret.h>
#include <pulse/pulseaudio.h>
#include <zip.h>

#include "tests/support/file_io.hpp"

#include <string>

namespace {

bool mapped(const std::string& name) {
  return test_support::read_file("/proc/self/maps").find(name) != std::string::npos;
}

// One test, in order: what is loaded is per process.
TEST(LibrariesOnDemand, LoadEachOnItsFirstCallAndPassEveryKindOfArgument) {
  for (const char* lib : {"libcurl.so", "libpulse.so", "libsecret-1.so", "libzip.so"})
    ASSERT_FALSE(mapped(lib)) << lib << " loaded before any call";

  // Variadic calls with a text, a long and a 64-bit argument; texts back.
  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_TRUE(mapped("libcurl.so"));
  EXPECT_FALSE(mapped("libpulse.so"));
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/"), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 1500L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, static_cast<CURLoption>(-1), 0L), CURLE_UNKNOWN_OPTION);
  char* url = nullptr;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url), CURLE_OK);
  curl_easy_cleanup(easy);
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "http://tv:8080/a/b?x=1", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "tv");
  curl_free(host);
  curl_url_cleanup(u);

  // A struct by pointer and a 64-bit value.
  const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 2};
  EXPECT_EQ(pa_sample_spec_valid(&spec), 1);
  EXPECT_TRUE(mapped("libpulse.so"));
  EXPECT_EQ(pa_usec_to_bytes(1'000'000, &spec), 192000u);
  EXPECT_STRNE(pa_strerror(PA_ERR_ACCESS), "");

  zip_error_t error;
  zip_error_init_with_code(&error, ZIP_ER_NOENT);
  EXPECT_TRUE(mapped("libzip.so"));
  EXPECT_STRNE(zip_error_strerror(&error), "");
  zip_error_fini(&error);

  // Objects made by one library and ended by another.
  GCancellable* cancel = g_cancellable_new();
  ASSERT_NE(cancel, nullptr);
  g_cancellable_cancel(cancel);
  g_object_unref(cancel);
  secret_password_free(nullptr);
  EXPECT_TRUE(mapped("libsecret-1.so"));
}

}  // namespace
