// The Volume Shadow Copy Service as the shadow-copy provider sees it: a
// backup-components object and its asynchronous operations. On Windows
// these are thin wrappers over the COM interfaces; elsewhere there is no
// service. The order of calls and everything around them lives in
// src/vss, which tests drive with scripted fakes of these classes.
//
// A failed method call is the error "vss: vtable[N] HRESULT 0x%08X" (N the
// method's place in the interface's table, the three IUnknown methods
// counted first).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace orvane::platform::vss {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// One answer of IVssAsync::QueryStatus that did not fail: the call's own
// result (S_OK is 0; other non-negative codes mean "no answer yet") and the
// operation's status.
struct AsyncStatus {
  int32_t call = 0;
  int32_t status = 0;
};

// An asynchronous operation; destroying it releases it.
class Async {
 public:
  virtual ~Async() = default;
  virtual Result<AsyncStatus> QueryStatus() = 0;
};
using AsyncPtr = std::unique_ptr<Async>;

// A backup-components object; destroying it releases it. Operations that
// start an asynchronous operation may give a null one (the service
// returned none).
class Components {
 public:
  virtual ~Components() = default;
  virtual Error InitializeForBackup() = 0;
  // No component selection, no bootable system state, a copy backup
  // (VSS_BT_COPY), no partial files.
  virtual Error SetBackupState() = 0;
  virtual Result<AsyncPtr> GatherWriterMetadata() = 0;
  virtual Result<uint32_t> GetWriterMetadataCount() = 0;
  virtual Error FreeWriterMetadata() = 0;
  virtual Result<Guid> StartSnapshotSet() = 0;
  // `volume` is UTF-8 without NUL, in the form the service takes (C:\).
  virtual Result<Guid> AddToSnapshotSet(const std::string& volume) = 0;
  virtual Result<AsyncPtr> PrepareForBackup() = 0;
  virtual Result<AsyncPtr> DoSnapshotSet() = 0;
  // The snapshot's device object name; nullopt when the service gave none.
  virtual Result<std::optional<std::string>> GetSnapshotDevice(const Guid& snapshot) = 0;
  virtual Result<AsyncPtr> BackupComplete() = 0;
};

class Service {
 public:
  virtual ~Service() = default;
  // Runs `fn` on an operating-system thread of its own with COM initialised
  // for the multithreaded model, uninitialised after. Fails with
  // "vss: CoInitializeEx failed: ..." when COM cannot be initialised (`fn`
  // then does not run).
  virtual Error RunOnServiceThread(const std::function<void()>& fn) = 0;
  // A new backup-components object from CreateVssBackupComponentsInternal
  // of the system folder's vssapi.dll; only within RunOnServiceThread.
  virtual Result<std::unique_ptr<Components>> CreateComponents() = 0;
};

// The machine's service; nullptr where the platform has none.
std::shared_ptr<Service> systemService();

}  // namespace orvane::platform::vss
