// The shadow-copy provider's sequence and wait loop against a scripted
// service.
#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "core/json.h"
#include "vss/vss.h"

namespace orvane::vss {
namespace {

namespace pv = platform::vss;
using std::chrono::milliseconds;

// An operation that answers from a script, then repeats the last answer.
class ScriptedAsync : public pv::Async {
 public:
  explicit ScriptedAsync(std::deque<Result<pv::AsyncStatus>> script, int* released = nullptr)
      : script_(std::move(script)), released_(released) {}
  ~ScriptedAsync() override {
    if (released_) ++*released_;
  }
  Result<pv::AsyncStatus> QueryStatus() override {
    auto r = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return r;
  }

 private:
  std::deque<Result<pv::AsyncStatus>> script_;
  int* released_;
};

constexpr int32_t kRunning = 0x0004230A;   // VSS_S_ASYNC_PENDING
constexpr int32_t kFinished = 0x0004230B;  // VSS_S_ASYNC_FINISHED

pv::AsyncPtr finishedOp() {
  return std::make_unique<ScriptedAsync>(std::deque<Result<pv::AsyncStatus>>{{{0, kFinished}}});
}

// Records every call; volumes named in `no_device` get no device path.
struct Script {
  std::vector<std::string> calls;
  std::vector<std::string> volumes;
  std::set<std::string> no_device;
  Result<uint32_t> writer_count = uint32_t{2};
  int created = 0;
  int destroyed = 0;
};

class FakeComponents : public pv::Components {
 public:
  explicit FakeComponents(Script& s) : s_(s) {}
  ~FakeComponents() override { ++s_.destroyed; }
  Error InitializeForBackup() override { return call("InitializeForBackup"); }
  Error SetBackupState() override { return call("SetBackupState"); }
  Result<pv::AsyncPtr> GatherWriterMetadata() override {
    s_.calls.emplace_back("GatherWriterMetadata");
    return finishedOp();
  }
  Result<uint32_t> GetWriterMetadataCount() override {
    s_.calls.emplace_back("GetWriterMetadataCount");
    return s_.writer_count;
  }
  Error FreeWriterMetadata() override { return call("FreeWriterMetadata"); }
  Result<pv::Guid> StartSnapshotSet() override {
    s_.calls.emplace_back("StartSnapshotSet");
    return pv::Guid{};
  }
  Result<pv::Guid> AddToSnapshotSet(const std::string& volume) override {
    s_.calls.emplace_back("AddToSnapshotSet");
    s_.volumes.push_back(volume);
    pv::Guid g{};
    g.data1 = static_cast<uint32_t>(s_.volumes.size());
    g.data4[7] = 0xab;
    return g;
  }
  Result<pv::AsyncPtr> PrepareForBackup() override {
    s_.calls.emplace_back("PrepareForBackup");
    return finishedOp();
  }
  Result<pv::AsyncPtr> DoSnapshotSet() override {
    s_.calls.emplace_back("DoSnapshotSet");
    return finishedOp();
  }
  Result<std::optional<std::string>> GetSnapshotDevice(const pv::Guid& g) override {
    s_.calls.emplace_back("GetSnapshotProperties");
    const std::string& volume = s_.volumes.at(g.data1 - 1);
    if (s_.no_device.count(volume)) return Error::New("vss: vtable[42] HRESULT 0x80042308");
    return std::optional<std::string>("\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy" +
                                      std::to_string(g.data1));
  }
  Result<pv::AsyncPtr> BackupComplete() override {
    s_.calls.emplace_back("BackupComplete");
    return finishedOp();
  }

 private:
  Error call(const char* name) {
    s_.calls.emplace_back(name);
    return Error();
  }
  Script& s_;
};

class FakeService : public pv::Service {
 public:
  explicit FakeService(Script& s, Error init = Error()) : s_(s), init_(std::move(init)) {}
  Error RunOnServiceThread(const std::function<void()>& fn) override {
    s_.calls.emplace_back("thread");
    if (init_) return init_;
    fn();
    return Error();
  }
  Result<std::unique_ptr<pv::Components>> CreateComponents() override {
    ++s_.created;
    s_.calls.emplace_back("create");
    return std::unique_ptr<pv::Components>(std::make_unique<FakeComponents>(s_));
  }

 private:
  Script& s_;
  Error init_;
};

TEST(VSSGuid, Text) {
  pv::Guid g{0x0123abcd, 0x4567, 0x89ef, {0xfe, 0xdc, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}};
  EXPECT_EQ(guidToString(g), "0123abcd-4567-89ef-fedc-010203040506");
  EXPECT_EQ(guidToString(pv::Guid{}), "00000000-0000-0000-0000-000000000000");
}

TEST(VSSWait, PollsWithGrowingDelaysUntilFinished) {
  int released = 0;
  std::deque<Result<pv::AsyncStatus>> script;
  for (int i = 0; i < 6; ++i) script.push_back(pv::AsyncStatus{0, kRunning});
  script.push_back(pv::AsyncStatus{1, 0});  // S_FALSE from the call: no answer yet
  script.push_back(pv::AsyncStatus{0, kFinished});
  std::vector<int64_t> delays;
  Sleeper record = [&](const Context&, Clock::duration d) {
    delays.push_back(std::chrono::duration_cast<milliseconds>(d).count());
    return false;
  };
  Error err =
      waitForAsync(Context::Background(), std::make_unique<ScriptedAsync>(script, &released),
                   "DoSnapshotSet", std::chrono::seconds(600), record);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(delays, (std::vector<int64_t>{50, 100, 250, 500, 1000, 1000, 1000}));
  EXPECT_EQ(released, 1);
}

TEST(VSSWait, Failures) {
  Sleeper never = [](const Context&, Clock::duration) { return false; };
  struct Case {
    const char* name;
    Result<pv::AsyncStatus> answer;
    std::string want;
  } cases[] = {
      {"failed status", pv::AsyncStatus{0, static_cast<int32_t>(0x8004230F)},
       "vss: PrepareForBackup async failed HRESULT 0x8004230F"},
      {"cancelled", pv::AsyncStatus{0, 0x0004230C},
       "vss: PrepareForBackup async failed HRESULT 0x0004230C"},
      {"failed query", Error::New("vss: vtable[5] HRESULT 0x80070005"),
       "vss: PrepareForBackup QueryStatus failed: vss: vtable[5] HRESULT 0x80070005"},
  };
  for (auto& c : cases) {
    int released = 0;
    Error err = waitForAsync(
        Context::Background(),
        std::make_unique<ScriptedAsync>(std::deque<Result<pv::AsyncStatus>>{c.answer}, &released),
        "PrepareForBackup", std::chrono::seconds(600), never);
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(released, 1) << c.name;
  }
  EXPECT_EQ(
      waitForAsync(Context::Background(), nullptr, "BackupComplete", std::chrono::seconds(1), never)
          .message(),
      "vss: BackupComplete returned nil async");
}

TEST(VSSWait, NeverFinishingOperationTimesOut) {
  auto op = std::make_unique<ScriptedAsync>(
      std::deque<Result<pv::AsyncStatus>>{pv::AsyncStatus{0, kRunning}});
  Error err =
      waitForAsync(Context::Background(), std::move(op), "DoSnapshotSet", milliseconds(120));
  EXPECT_EQ(err.message(), "vss: DoSnapshotSet timed out: vss: operation timed out");
  // A cancelled caller ends the wait the same way.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  op = std::make_unique<ScriptedAsync>(
      std::deque<Result<pv::AsyncStatus>>{pv::AsyncStatus{0, kRunning}});
  EXPECT_EQ(
      waitForAsync(ctx, std::move(op), "GatherWriterMetadata", std::chrono::seconds(600)).message(),
      "vss: GatherWriterMetadata timed out: vss: operation timed out");
}

TEST(VSSProvider, SessionKeepsVolumesThatGotADevicePath) {
  Script s;
  s.no_device = {"D:\\"};
  ServiceProvider p(Config{}, std::make_shared<FakeService>(s));
  auto session = p.CreateShadowCopy(Context::Background(), {"C:", "D:"});
  ASSERT_TRUE(session.ok()) << session.error().message();
  EXPECT_EQ(s.volumes, (std::vector<std::string>{"C:\\", "D:\\"}));
  EXPECT_EQ(session->Volumes, (std::vector<std::string>{"C:", "D:"}));
  ASSERT_EQ(session->ShadowPaths.size(), 1u);
  EXPECT_EQ(session->ShadowPaths.at("C:"), "\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1");
  ASSERT_EQ(session->Warnings.size(), 1u);
  EXPECT_EQ(session->Warnings[0],
            "GetSnapshotProperties failed for volume D:: GetSnapshotProperties: vss: vtable[42] "
            "HRESULT 0x80042308");
  EXPECT_EQ(session->ID, "00000001-0000-0000-0000-0000000000ab");
  EXPECT_EQ(session->Writers.size(), 2u);
  EXPECT_EQ(s.calls,
            (std::vector<std::string>{"thread", "create", "InitializeForBackup", "SetBackupState",
                                      "GatherWriterMetadata", "GetWriterMetadataCount",
                                      "FreeWriterMetadata", "StartSnapshotSet", "AddToSnapshotSet",
                                      "AddToSnapshotSet", "PrepareForBackup", "DoSnapshotSet",
                                      "GetSnapshotProperties", "GetSnapshotProperties"}));
  Json j = toJson(*session);
  EXPECT_EQ(dumpJson(j["shadowPaths"]),
            R"({"C:":"\\\\?\\GLOBALROOT\\Device\\HarddiskVolumeShadowCopy1"})");

  // The object that made the copies stays until release, which completes
  // the backup on it and lets it go.
  EXPECT_EQ(s.destroyed, 0);
  s.calls.clear();
  EXPECT_FALSE(p.ReleaseShadowCopy(&*session));
  EXPECT_EQ(s.calls, (std::vector<std::string>{"thread", "BackupComplete"}));
  EXPECT_EQ(s.destroyed, 1);
  EXPECT_EQ(s.created, 1);
}

TEST(VSSProvider, RefusalsAndServiceFailures) {
  Script s;
  ServiceProvider p(Config{}, std::make_shared<FakeService>(s));
  EXPECT_EQ(p.CreateShadowCopy(Context::Background(), {}).error().message(),
            "vss: no volumes specified");
  EXPECT_EQ(p.CreateShadowCopy(Context::Background(), {std::string("C:\0x", 4)}).error().message(),
            "vss: invalid volume \"C:\\x00x\": invalid argument");
  // Releasing nothing never reaches the service.
  s.calls.clear();
  EXPECT_FALSE(p.ReleaseShadowCopy(nullptr));
  EXPECT_TRUE(s.calls.empty());

  Script s2;
  ServiceProvider broken(Config{},
                         std::make_shared<FakeService>(
                             s2, Error::New("vss: CoInitializeEx failed: HRESULT 0x80010106")));
  EXPECT_EQ(broken.ListWriters(Context::Background()).error().message(),
            "vss: CoInitializeEx failed: HRESULT 0x80010106");

  UnsupportedProvider none;
  EXPECT_TRUE(is(none.CreateShadowCopy(Context::Background(), {"C:"}).error(), kErrNotSupported));
  EXPECT_TRUE(is(execVSS(none, "vss_status").error(), kErrNotSupported));
}

TEST(VSSCommands, StatusAndWriterList) {
  struct Case {
    const char* name;
    Result<uint32_t> count;
    const char* status;
    const char* list;
  } cases[] = {
      {"no writers", uint32_t{0}, R"({"count":0,"healthy":true,"writers":[]})", "[]"},
      {"two writers", uint32_t{2},
       R"({"count":2,"healthy":true,"writers":[{"name":"Writer 0","id":"writer-0","state":"stable"},{"name":"Writer 1","id":"writer-1","state":"stable"}]})",
       R"([{"name":"Writer 0","id":"writer-0","state":"stable"},{"name":"Writer 1","id":"writer-1","state":"stable"}])"},
      {"count unreadable", Error::New("vss: vtable[10] HRESULT 0x80042302"),
       R"({"count":0,"healthy":true,"writers":null})", "null"},
  };
  for (auto& c : cases) {
    Script s;
    s.writer_count = c.count;
    ServiceProvider p(Config{}, std::make_shared<FakeService>(s));
    auto status = execVSS(p, "vss_status");
    ASSERT_TRUE(status.ok()) << c.name;
    EXPECT_EQ(dumpJson(*status), c.status) << c.name;
    auto list = execVSS(p, "vss_writer_list");
    ASSERT_TRUE(list.ok()) << c.name;
    EXPECT_EQ(dumpJson(*list), c.list) << c.name;
  }
}

}  // namespace
}  // namespace orvane::vss
