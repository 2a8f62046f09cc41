/*
 * Reads the storage flags directly from the raw arguments, before the command-line parser runs,
 * and registers the same flags on serve so that the parser accepts them. ReadStorageFlags walks
 * args with ScanEarlyFlags and fills a StorageConfig. It takes the S3 keys from the environment
 * only when that config uses S3.
 */
#include "ormund/cli/storage_flags.h"

#include "ormund/cli/early_flags.h"

#include <CLI/CLI.hpp>

#include <cstdlib>

namespace ormund::cli {

filesystem::StorageConfig ReadStorageFlags(const std::vector<std::string>& args) {
  filesystem::StorageConfig c;
  // Only these names take a value; --s3-path-style is left out, so it can stand alone.
  const std::set<std::string, std::less<>> valueFlags = {"--storage-dir", "--s3-endpoint", "--s3-bucket",
                                                         "--s3-region"};
  ScanEarlyFlags(args, valueFlags, [&](const std::string& name, const std::optional<std::string>& value) {
    if (name == "--s3-path-style") {
      // A bare flag turns path style on. Only "1" and three spellings of "true" also turn it on;
      // any other value, such as "=false" or "=yes", turns it off. A later occurrence overrides an
      // earlier one.
      c.s3.pathStyle = !value || *value == "1" || *value == "true" || *value == "TRUE" || *value == "True";
      return;
    }
    // A value flag seen without a value changes nothing and keeps the earlier setting.
    if (!value) return;
    if (name == "--storage-dir") c.sharedDir = *value;
    else if (name == "--s3-endpoint") c.s3.endpoint = *value;
    else if (name == "--s3-bucket") c.s3.bucket = *value;
    else if (name == "--s3-region") c.s3.region = *value;
  });
  // The keys are read only when S3 is in use; an unset variable becomes an empty key.
  if (c.UsesS3()) {
    const char* access = std::getenv(kS3AccessKeyEnv);
    const char* secret = std::getenv(kS3SecretKeyEnv);
    c.s3.accessKey = access ? access : "";
    c.s3.secretKey = secret ? secret : "";
  }
  return c;
}

void AddStorageFlags(CLI::App& serve) {
  // The early read has applied them; the parser only accepts them and shows them in the help.
  CLI::callback_t accept = [](const CLI::results_t&) { return true; };
  serve.add_option("--storage-dir", accept,
                   "keep stored files in this directory, shared by every node (a network filesystem\n"
                   "mounted at the same path); default: the data directory's storage folder")
      ->type_name("PATH");
  serve.add_option("--s3-endpoint", accept,
                   "keep stored files in an S3-compatible bucket at this URL (http(s)://host[:port]);\n"
                   "the keys come from the environment only: " + std::string(kS3AccessKeyEnv) + " and " +
                       kS3SecretKeyEnv)
      ->type_name("URL");
  serve.add_option("--s3-bucket", accept, "the S3 bucket of the stored files")->type_name("NAME");
  serve.add_option("--s3-region", accept, "the S3 region (default us-east-1)")->type_name("REGION");
  const std::string pathStyle = "address the bucket as http://host/bucket/key\n(default: http://bucket.host/key)";
  serve.add_flag("--s3-path-style", pathStyle);
}

}  // namespace ormund::cli
