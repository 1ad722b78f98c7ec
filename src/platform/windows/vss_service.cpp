// The Volume Shadow Copy Service through COM. The interfaces are used
// through their documented method tables: each call names its method's
// place in the table (IUnknown's QueryInterface, AddRef and Release first),
// which is also the number that failure messages carry.
#include "platform/vss_service.h"

#include <objbase.h>

#include <mutex>
#include <thread>

#include "platform/windows/win_util.h"

namespace orvane::platform::vss {

namespace {

// Places in IVssBackupComponents' method table.
constexpr int kRelease = 2;
constexpr int kInitializeForBackup = 5;
constexpr int kSetBackupState = 6;
constexpr int kGatherWriterMetadata = 9;
constexpr int kGetWriterMetadataCount = 10;
constexpr int kFreeWriterMetadata = 12;
constexpr int kPrepareForBackup = 14;
constexpr int kBackupComplete = 27;
constexpr int kStartSnapshotSet = 36;
constexpr int kAddToSnapshotSet = 37;
constexpr int kDoSnapshotSet = 38;
constexpr int kGetSnapshotProperties = 42;
// Place in IVssAsync's method table (after Cancel and Wait).
constexpr int kQueryStatus = 5;

constexpr int kBackupTypeCopy = 5;  // VSS_BT_COPY

// VSS_SNAPSHOT_PROP as the service fills it.
struct SnapshotProp {
  GUID snapshotId;
  GUID snapshotSetId;
  LONG snapshotsCount;
  wchar_t* snapshotDeviceObject;
  wchar_t* originalVolumeName;
  wchar_t* originatingMachine;
  wchar_t* serviceMachine;
  wchar_t* exposedName;
  wchar_t* exposedPath;
  GUID providerId;
  LONG snapshotAttributes;
  LONGLONG creationTimestamp;
  int status;
};

Error hresultError(int method, HRESULT hr) {
  return errorf("vss: vtable[{}] HRESULT 0x{:08X}", method, static_cast<uint32_t>(hr));
}

Error nilObject(int method) { return errorf("vss: vtable[{}] called on nil object", method); }

// The function at `index` of the method table of the COM object `obj`.
template <typename Fn>
Fn method(void* obj, int index) {
  void** table = *static_cast<void***>(obj);
  return reinterpret_cast<Fn>(table[index]);
}

void release(void* obj) {
  if (obj == nullptr) return;
  method<ULONG(__stdcall*)(void*)>(obj, kRelease)(obj);
}

Guid fromWin(const GUID& g) {
  Guid out;
  out.data1 = g.Data1;
  out.data2 = g.Data2;
  out.data3 = g.Data3;
  for (int i = 0; i < 8; ++i) out.data4[i] = g.Data4[i];
  return out;
}

GUID toWin(const Guid& g) {
  GUID out{};
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

class ComAsync final : public Async {
 public:
  explicit ComAsync(void* obj) : obj_(obj) {}
  ~ComAsync() override { release(obj_); }
  ComAsync(const ComAsync&) = delete;
  ComAsync& operator=(const ComAsync&) = delete;

  Result<AsyncStatus> QueryStatus() override {
    if (obj_ == nullptr) return nilObject(kQueryStatus);
    HRESULT status = 0;
    HRESULT hr = method<HRESULT(__stdcall*)(void*, HRESULT*, INT*)>(obj_, kQueryStatus)(
        obj_, &status, nullptr);
    if (FAILED(hr)) return hresultError(kQueryStatus, hr);
    return AsyncStatus{static_cast<int32_t>(hr), static_cast<int32_t>(status)};
  }

 private:
  void* obj_;
};

class ComComponents final : public Components {
 public:
  explicit ComComponents(void* obj) : obj_(obj) {}
  ~ComComponents() override { release(obj_); }
  ComComponents(const ComComponents&) = delete;
  ComComponents& operator=(const ComComponents&) = delete;

  Error InitializeForBackup() override {
    if (obj_ == nullptr) return nilObject(kInitializeForBackup);
    HRESULT hr =
        method<HRESULT(__stdcall*)(void*, wchar_t*)>(obj_, kInitializeForBackup)(obj_, nullptr);
    return check(kInitializeForBackup, hr);
  }

  Error SetBackupState() override {
    if (obj_ == nullptr) return nilObject(kSetBackupState);
    HRESULT hr = method<HRESULT(__stdcall*)(void*, bool, bool, int, bool)>(obj_, kSetBackupState)(
        obj_, false, false, kBackupTypeCopy, false);
    return check(kSetBackupState, hr);
  }

  Result<AsyncPtr> GatherWriterMetadata() override { return startAsync(kGatherWriterMetadata); }

  Result<uint32_t> GetWriterMetadataCount() override {
    if (obj_ == nullptr) return nilObject(kGetWriterMetadataCount);
    UINT count = 0;
    HRESULT hr =
        method<HRESULT(__stdcall*)(void*, UINT*)>(obj_, kGetWriterMetadataCount)(obj_, &count);
    if (FAILED(hr)) return hresultError(kGetWriterMetadataCount, hr);
    return static_cast<uint32_t>(count);
  }

  Error FreeWriterMetadata() override {
    if (obj_ == nullptr) return nilObject(kFreeWriterMetadata);
    HRESULT hr = method<HRESULT(__stdcall*)(void*)>(obj_, kFreeWriterMetadata)(obj_);
    return check(kFreeWriterMetadata, hr);
  }

  Result<Guid> StartSnapshotSet() override {
    if (obj_ == nullptr) return nilObject(kStartSnapshotSet);
    GUID set{};
    HRESULT hr = method<HRESULT(__stdcall*)(void*, GUID*)>(obj_, kStartSnapshotSet)(obj_, &set);
    if (FAILED(hr)) return hresultError(kStartSnapshotSet, hr);
    return fromWin(set);
  }

  Result<Guid> AddToSnapshotSet(const std::string& volume) override {
    if (obj_ == nullptr) return nilObject(kAddToSnapshotSet);
    std::wstring wide = win::widen(volume);
    GUID provider{};  // all zero: the service chooses
    GUID snapshot{};
    HRESULT hr = method<HRESULT(__stdcall*)(void*, wchar_t*, GUID, GUID*)>(obj_, kAddToSnapshotSet)(
        obj_, wide.data(), provider, &snapshot);
    if (FAILED(hr)) return hresultError(kAddToSnapshotSet, hr);
    return fromWin(snapshot);
  }

  Result<AsyncPtr> PrepareForBackup() override { return startAsync(kPrepareForBackup); }
  Result<AsyncPtr> DoSnapshotSet() override { return startAsync(kDoSnapshotSet); }
  Result<AsyncPtr> BackupComplete() override { return startAsync(kBackupComplete); }

  Result<std::optional<std::string>> GetSnapshotDevice(const Guid& snapshot) override {
    if (obj_ == nullptr) return nilObject(kGetSnapshotProperties);
    SnapshotProp prop{};
    HRESULT hr = method<HRESULT(__stdcall*)(void*, GUID, SnapshotProp*)>(
        obj_, kGetSnapshotProperties)(obj_, toWin(snapshot), &prop);
    if (FAILED(hr)) return hresultError(kGetSnapshotProperties, hr);
    std::optional<std::string> device;
    if (prop.snapshotDeviceObject != nullptr) device = win::narrow(prop.snapshotDeviceObject);
    // What VssFreeSnapshotProperties does: the texts belong to the caller.
    for (wchar_t* text :
         {prop.snapshotDeviceObject, prop.originalVolumeName, prop.originatingMachine,
          prop.serviceMachine, prop.exposedName, prop.exposedPath}) {
      ::CoTaskMemFree(text);
    }
    return device;
  }

 private:
  static Error check(int index, HRESULT hr) {
    return FAILED(hr) ? hresultError(index, hr) : Error();
  }

  Result<AsyncPtr> startAsync(int index) {
    if (obj_ == nullptr) return nilObject(index);
    void* async = nullptr;
    HRESULT hr = method<HRESULT(__stdcall*)(void*, void**)>(obj_, index)(obj_, &async);
    if (FAILED(hr)) {
      release(async);
      return hresultError(index, hr);
    }
    if (async == nullptr) return AsyncPtr();
    return AsyncPtr(std::make_unique<ComAsync>(async));
  }

  void* obj_;
};

class ComService final : public Service {
 public:
  ~ComService() override {
    if (lib_ != nullptr) ::FreeLibrary(lib_);
  }

  Error RunOnServiceThread(const std::function<void()>& fn) override {
    keepApartmentAlive();
    Error err;
    // A thread of its own: the caller's thread may have COM initialised for
    // another model, and the whole operation stays on this one thread.
    std::thread worker([&] {
      HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      if (FAILED(hr)) {
        err = wrap("vss: CoInitializeEx failed",
                   errorf("HRESULT 0x{:08X}", static_cast<uint32_t>(hr)));
        return;
      }
      fn();
      ::CoUninitialize();
    });
    worker.join();
    return err;
  }

  Result<std::unique_ptr<Components>> CreateComponents() override {
    using CreateFn = HRESULT(__stdcall*)(void**);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (lib_ == nullptr) {
        // The system folder only: never a vssapi.dll planted beside the
        // program or in the working folder.
        lib_ = ::LoadLibraryExW(L"vssapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (lib_ == nullptr) return win::lastError("vss: load vssapi.dll");
      }
    }
    auto create = reinterpret_cast<CreateFn>(
        reinterpret_cast<void*>(::GetProcAddress(lib_, "CreateVssBackupComponentsInternal")));
    if (create == nullptr) return win::lastError("vss: CreateVssBackupComponentsInternal");
    void* obj = nullptr;
    HRESULT hr = create(&obj);
    if (FAILED(hr)) {
      release(obj);
      return errorf("vss: CreateVssBackupComponentsInternal HRESULT 0x{:08X}",
                    static_cast<uint32_t>(hr));
    }
    if (obj == nullptr) return nilObject(kInitializeForBackup);
    return std::unique_ptr<Components>(std::make_unique<ComComponents>(obj));
  }

 private:
  // A shadow copy's backup-components object lives from creation to release
  // across several service threads. The multithreaded apartment, and the
  // objects in it, last only while some thread has it initialised, so one
  // thread keeps it initialised for the life of the process.
  void keepApartmentAlive() {
    std::call_once(anchor_, [] {
      std::thread([] {
        if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return;
        ::Sleep(INFINITE);
      }).detach();
    });
  }

  std::once_flag anchor_;
  std::mutex mu_;
  HMODULE lib_ = nullptr;
};

}  // namespace

std::shared_ptr<Service> systemService() {
  static std::shared_ptr<Service> service = std::make_shared<ComService>();
  return service;
}

}  // namespace orvane::platform::vss
