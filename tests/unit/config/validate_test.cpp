/*
 * Checks ValidateTiered by starting from Default(), changing a few settings and comparing the
 * complete lists of messages. Problems fall into two tiers: fatals, expected for a bad agent id,
 * URL or token, and warnings, which often go with a repair made in the same Config object. The
 * tests therefore look at both the returned result and the config after the call. Wording and
 * order of the messages are part of what is compared.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config/config.h"

namespace orvane::config {
namespace {

// Flattens errors to their messages in the same order, so whole lists compare against plain string
// vectors and a mismatch prints readable text.
std::vector<std::string> texts(const std::vector<Error>& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.message());
  return out;
}

// The other tests build on this: they expect only the messages caused by their own changes, so a
// default that produced a message of its own would break them as well.
TEST(ValidateTiered, DefaultsAreClean) {
  Config c = Default();
  ValidationResult r = c.ValidateTiered();
  EXPECT_TRUE(r.Fatals.empty()) << ::testing::PrintToString(texts(r.Fatals));
  EXPECT_TRUE(r.Warnings.empty()) << ::testing::PrintToString(texts(r.Warnings));
  EXPECT_FALSE(r.HasFatals());
}

// Each row changes a default config, then states every message expected. Leaving a list empty is a
// check too: it demands that the tier stays silent.
TEST(ValidateTiered, Table) {
  struct Case {
    const char* name;
    std::function<void(Config&)> set;
    // Compared as an entire list, so an extra, missing, repeated or reordered message fails the
    // row.
    std::vector<std::string> fatals;
    std::vector<std::string> warnings;
    std::function<void(const Config&)> after;  // checks the repair, when set
  };
  // Mixes upper and lower case hex digits to show that both are accepted. The lambdas below
  // capture it by reference, so it has to stay alive as long as the cases do.
  const std::string uuid = "0A1b2C3d-4e5F-6a7B-8c9D-0e1F2a3B4c5D";
  // Numeric settings are pulled to the nearest bound, with the old value quoted in the warning:
  // 4000 seconds becomes 3600, and 0.2 GB becomes 0.5. Disk space 0 is the exception, left alone
  // without a warning as "not set", whereas -1 is clamped up to 0.5. Tokens must be judged by code
  // point, not by byte: C2 85 encodes the control U+0085 and is fatal, yet the accepted non-Latin
  // token contains the byte 97, which would look like a C1 control if bytes were tested singly.
  const std::vector<Case> cases = {
      {"uuid agent id", [&](Config& c) { c.AgentID = uuid; }, {}, {}, nullptr},
      {"64-digit hex agent id",
       [](Config& c) { c.AgentID = std::string(64, 'f'); },
       {},
       {},
       nullptr},
      {"31-digit hex agent id",
       [](Config& c) { c.AgentID = std::string(31, 'a'); },
       {"agent_id \"" + std::string(31, 'a') + "\" is not a valid UUID or hex identifier"},
       {},
       nullptr},
      {"uuid in braces",
       [&](Config& c) { c.AgentID = "{" + uuid + "}"; },
       {"agent_id \"{" + uuid + "}\" is not a valid UUID or hex identifier"},
       {},
       nullptr},
      {"uuid with trailing newline",
       [&](Config& c) { c.AgentID = uuid + "\n"; },
       {"agent_id \"" + uuid + "\\n\" is not a valid UUID or hex identifier"},
       {},
       nullptr},
      {"https in capitals",
       [](Config& c) { c.ServerURL = "HTTPS://rmm.example.com"; },
       {},
       {},
       nullptr},
      {"ftp scheme",
       [](Config& c) { c.ServerURL = "ftp://files.example.com"; },
       {"server_url scheme must be http or https, got \"ftp\""},
       {},
       nullptr},
      {"bare host name",
       [](Config& c) { c.ServerURL = "rmm.example.com"; },
       {"server_url scheme must be http or https, got \"\""},
       {},
       nullptr},
      {"unparseable url",
       [](Config& c) { c.ServerURL = "http://rmm:x/"; },
       {"server_url \"http://rmm:x/\" is not a valid URL: parse \"http://rmm:x/\": invalid port "
        "\":x\" after host"},
       {},
       nullptr},
      {"token with tab and newline (one message)",
       [](Config& c) { c.AuthToken = "a\tb\nc"; },
       {"auth_token contains control characters"},
       {},
       nullptr},
      {"token with C1 control",
       [](Config& c) { c.AuthToken = "a\xC2\x85"; },
       {"auth_token contains control characters"},
       {},
       nullptr},
      {"token with non-Latin letters",
       [](Config& c) { c.AuthToken = "\xD0\xB6\xE6\x97\xA5"; },
       {},
       {},
       nullptr},
      {"all three fatal, in order",
       [](Config& c) {
         // Three independent faults in one config show that validation does not stop at the first
         // fatal. 0x7f is DEL, a control character above the printable ASCII range, so testing
         // only for values below 0x20 would miss it.
         c.AgentID = "x";
         c.ServerURL = "ws://h";
         c.AuthToken = "\x7f";
       },
       {"agent_id \"x\" is not a valid UUID or hex identifier",
        "server_url scheme must be http or https, got \"ws\"",
        "auth_token contains control characters"},
       {},
       nullptr},
      {"heartbeat below minimum",
       [](Config& c) { c.HeartbeatIntervalSeconds = 2; },
       {},
       {"heartbeat_interval_seconds 2 is below minimum 5, clamped to 5"},
       [](const Config& c) { EXPECT_EQ(c.HeartbeatIntervalSeconds, 5); }},
      {"metrics above maximum",
       [](Config& c) { c.MetricsIntervalSeconds = 4000; },
       {},
       {"metrics_interval_seconds 4000 exceeds maximum 3600, clamped to 3600"},
       [](const Config& c) { EXPECT_EQ(c.MetricsIntervalSeconds, 3600); }},
      {"collectors: case-insensitive, one warning per unknown entry",
       [](Config& c) {
         // Hardware and DISKS match despite their case. The duplicate gpu is reported twice, and
         // all four entries stay in the list: unknown names are warned about, not removed.
         c.EnabledCollectors = {"Hardware", "gpu", "DISKS", "gpu"};
       },
       {},
       {"unknown collector \"gpu\"", "unknown collector \"gpu\""},
       [](const Config& c) { EXPECT_EQ(c.EnabledCollectors.size(), 4u); }},
      {"log level WARNING accepted", [](Config& c) { c.LogLevel = "WARNING"; }, {}, {}, nullptr},
      {"log level unknown",
       [](Config& c) { c.LogLevel = "verbose"; },
       {},
       {"log_level \"verbose\" is not valid (use debug, info, warn, error)"},
       nullptr},
      {"log format is case-sensitive",
       [](Config& c) { c.LogFormat = "TEXT"; },
       {},
       {"log_format \"TEXT\" is not valid (use text or json)"},
       [](const Config& c) { EXPECT_EQ(c.LogFormat, "TEXT"); }},
      {"concurrency and queue clamps",
       [](Config& c) {
         // Opposite bounds in one run: 0 is raised to 1 and 20000 is lowered to 10000, each with
         // its own warning.
         c.MaxConcurrentCommands = 0;
         c.CommandQueueSize = 20000;
       },
       {},
       {"max_concurrent_commands 0 is below minimum 1, clamped to 1",
        "command_queue_size 20000 exceeds maximum 10000, clamped to 10000"},
       [](const Config& c) {
         EXPECT_EQ(c.MaxConcurrentCommands, 1);
         EXPECT_EQ(c.CommandQueueSize, 10000);
       }},
      {"upload concurrency 0 clamped up",
       [](Config& c) { c.BackupUploadConcurrency = 0; },
       {},
       {"backup_upload_concurrency 0 is below minimum 1, clamped to 1"},
       [](const Config& c) { EXPECT_EQ(c.BackupUploadConcurrency, 1); }},
      {"upload concurrency above maximum",
       [](Config& c) { c.BackupUploadConcurrency = 500; },
       {},
       {"backup_upload_concurrency 500 exceeds maximum 64, clamped to 64"},
       [](const Config& c) { EXPECT_EQ(c.BackupUploadConcurrency, 64); }},
      {"upload concurrency within range kept",
       [](Config& c) { c.BackupUploadConcurrency = 1; },
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.BackupUploadConcurrency, 1); }},
      {"disk space 0 is not set",
       [](Config& c) { c.PatchMinDiskSpaceGB = 0; },
       {},
       {},
       [](const Config& c) { EXPECT_EQ(c.PatchMinDiskSpaceGB, 0); }},
      {"disk space 0.2",
       [](Config& c) { c.PatchMinDiskSpaceGB = 0.2; },
       {},
       {"patch_min_disk_space_gb 0.2 is below minimum 0.5, clamped to 0.5"},
       [](const Config& c) { EXPECT_EQ(c.PatchMinDiskSpaceGB, 0.5); }},
      {"disk space 75",
       [](Config& c) { c.PatchMinDiskSpaceGB = 75; },
       {},
       {"patch_min_disk_space_gb 75.0 exceeds maximum 50, clamped to 50"},
       [](const Config& c) { EXPECT_EQ(c.PatchMinDiskSpaceGB, 50); }},
      {"negative disk space clamped up",
       [](Config& c) { c.PatchMinDiskSpaceGB = -1; },
       {},
       {"patch_min_disk_space_gb -1.0 is below minimum 0.5, clamped to 0.5"},
       nullptr},
      {"reboots 0 is not set, negative clamped up",
       [](Config& c) { c.PatchRebootMaxPerDay = -3; },
       {},
       {"patch_reboot_max_per_day -3 is below minimum 1, clamped to 1"},
       [](const Config& c) { EXPECT_EQ(c.PatchRebootMaxPerDay, 1); }},
      {"reboots above maximum",
       [](Config& c) { c.PatchRebootMaxPerDay = 11; },
       {},
       {"patch_reboot_max_per_day 11 exceeds maximum 10, clamped to 10"},
       nullptr},
      {"maintenance 9:05 and 23:59 valid",
       [](Config& c) {
         // The hour may have a single digit, and 23:59 is the last minute of the day that is
         // accepted.
         c.PatchMaintenanceStart = "9:05";
         c.PatchMaintenanceEnd = "23:59";
       },
       {},
       {},
       nullptr},
      {"maintenance 09:5 and 24:00 cleared",
       [](Config& c) {
         // The minute needs two digits, unlike the hour, and 24:00 is refused rather than read as
         // midnight. Each bad value is replaced by an empty string.
         c.PatchMaintenanceStart = "09:5";
         c.PatchMaintenanceEnd = "24:00";
       },
       {},
       {"patch_maintenance_start \"09:5\" is not valid HH:MM, cleared",
        "patch_maintenance_end \"24:00\" is not valid HH:MM, cleared"},
       [](const Config& c) {
         EXPECT_EQ(c.PatchMaintenanceStart, "");
         EXPECT_EQ(c.PatchMaintenanceEnd, "");
       }},
      {"maintenance minute 60",
       [](Config& c) { c.PatchMaintenanceStart = "10:60"; },
       {},
       {"patch_maintenance_start \"10:60\" is not valid HH:MM, cleared"},
       nullptr},
      {"registry probes: second lacks value_name",
       [](Config& c) {
         // Fields are trimmed before the check for emptiness. The tab and space in entry 1 trim to
         // nothing, so that entry is dropped, while C2 A0, a UTF-8 no-break space, is stripped
         // from v2 as well. The entry for HKLM\C then moves from index 2 to index 1.
         c.PolicyRegistryStateProbes = {
             {" HKLM\\A ", "v0"}, {"HKLM\\B", " \t"}, {"HKLM\\C", "v2\xC2\xA0"}};
       },
       {},
       {"policy_registry_state_probes[1] must include registry_path and value_name; entry ignored"},
       [](const Config& c) {
         // Guards the indexing below; inside a lambda ASSERT returns from the lambda only, so the
         // loop goes on to the next row.
         ASSERT_EQ(c.PolicyRegistryStateProbes.size(), 2u);
         EXPECT_EQ(c.PolicyRegistryStateProbes[0].RegistryPath, "HKLM\\A");
         EXPECT_EQ(c.PolicyRegistryStateProbes[1].ValueName, "v2");
       }},
      {"config probes: indices as read",
       [](Config& c) {
         // Entries 0 and 1 are both dropped, and the second is still reported as [1]. Warnings
         // must use positions in the list as given; counting after the first removal would report
         // [0] twice.
         c.PolicyConfigStateProbes = {{"", "k"}, {"f", ""}, {"f", "k"}};
       },
       {},
       {"policy_config_state_probes[0] must include file_path and config_key; entry ignored",
        "policy_config_state_probes[1] must include file_path and config_key; entry ignored"},
       [](const Config& c) { EXPECT_EQ(c.PolicyConfigStateProbes.size(), 1u); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh config for each row keeps repairs made in one from leaking into the next.
    Config c = Default();
    tc.set(c);
    // Changes c itself where a value is repaired, which is why the after check runs on the same
    // object later.
    ValidationResult r = c.ValidateTiered();
    EXPECT_EQ(texts(r.Fatals), tc.fatals);
    EXPECT_EQ(texts(r.Warnings), tc.warnings);
    // Warnings alone must not make HasFatals true.
    EXPECT_EQ(r.HasFatals(), !tc.fatals.empty());
    // A row that passes nullptr holds an empty std::function, which tests as false; calling it
    // would throw.
    if (tc.after) tc.after(c);
  }
}

TEST(ValidateTiered, S3EndpointMustBeAnHttpUrlWithAHost) {
  struct Case {
    const char* endpoint;
    const char* fatal;  // nullptr: valid
  };
  const Case cases[] = {
      {"", nullptr},
      {"http://127.0.0.1:9000", nullptr},
      {"https://s3.example.com", nullptr},
      {"HTTPS://S3.Example.com/base/", nullptr},
      {"http://[::1]:9000", nullptr},
      {"ftp://x", "backup_s3_endpoint scheme must be http or https, got \"ftp\""},
      // A host and port without a scheme reads as the scheme "localhost".
      {"localhost:9000", "backup_s3_endpoint scheme must be http or https, got \"localhost\""},
      {"s3.example.com", "backup_s3_endpoint scheme must be http or https, got \"\""},
      {"http:///bucket", "backup_s3_endpoint \"http:///bucket\" has no host"},
      {"http://:9000", "backup_s3_endpoint \"http://:9000\" has no host"},
      {"https:s3.example.com", "backup_s3_endpoint \"https:s3.example.com\" has no host"},
      {"http://s3:9z/",
       "backup_s3_endpoint \"http://s3:9z/\" is not a valid URL: parse \"http://s3:9z/\": "
       "invalid port \":9z\" after host"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.endpoint);
    Config c = Default();
    c.BackupS3Endpoint = tc.endpoint;
    ValidationResult r = c.ValidateTiered();
    EXPECT_EQ(texts(r.Fatals),
              tc.fatal ? std::vector<std::string>{tc.fatal} : std::vector<std::string>{});
    EXPECT_TRUE(r.Warnings.empty());
    EXPECT_EQ(c.BackupS3Endpoint, tc.endpoint) << "never repaired";
  }

  // Checked on its own, after the server settings.
  Config c = Default();
  c.ServerURL = "ftp://h";
  c.BackupS3Endpoint = "ftp://s3";
  // The expected list holds no message about this value, so ValidateTiered is expected to let even
  // an implausible path through.
  c.BackupTLSCAFile = "not a path at all\t";
  EXPECT_EQ(texts(c.ValidateTiered().Fatals),
            (std::vector<std::string>{"server_url scheme must be http or https, got \"ftp\"",
                                      "backup_s3_endpoint scheme must be http or https, got "
                                      "\"ftp\""}));

  // The other stores' endpoints follow the same rule.
  c = Default();
  // Each store breaks the rule differently: no scheme, wrong scheme, and no host. The fatals are
  // expected in the order Azure, GCS, B2.
  c.BackupAzureEndpoint = "blob.example";
  c.BackupGCSEndpoint = "ftp://g";
  c.BackupB2Endpoint = "http://:1";
  EXPECT_EQ(
      texts(c.ValidateTiered().Fatals),
      (std::vector<std::string>{"backup_azure_endpoint scheme must be http or https, got \"\"",
                                "backup_gcs_endpoint scheme must be http or https, got \"ftp\"",
                                "backup_b2_endpoint \"http://:1\" has no host"}));
}

// The warning's setting is changed first, yet the fatal has to come out first: AllErrors orders by
// tier.
TEST(ValidateTiered, AllErrorsListsFatalsFirst) {
  Config c = Default();
  c.HeartbeatIntervalSeconds = 1;
  c.AgentID = "nope";
  auto all = texts(c.ValidateTiered().AllErrors());
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], "agent_id \"nope\" is not a valid UUID or hex identifier");
  EXPECT_EQ(all[1], "heartbeat_interval_seconds 1 is below minimum 5, clamped to 5");
}

}  // namespace
}  // namespace orvane::config
