#include "platform/registry.h"

#include <cstring>
#include <vector>

#include "platform/windows/win_util.h"

namespace orvane::platform {

const Error kErrRegistryNotFound = Error::New("the system cannot find the file specified");
const Error kErrRegistryValueType = Error::New("unexpected key value type");

namespace {

Error registryError(LSTATUS rc) {
  if (rc == ERROR_FILE_NOT_FOUND) return kErrRegistryNotFound;
  return Error::New(win::errorText(static_cast<DWORD>(rc)));
}

class WinRegistryKey final : public RegistryKey {
 public:
  explicit WinRegistryKey(HKEY key) : key_(key) {}
  ~WinRegistryKey() override { ::RegCloseKey(key_); }
  WinRegistryKey(const WinRegistryKey&) = delete;
  WinRegistryKey& operator=(const WinRegistryKey&) = delete;

  Result<std::vector<std::string>> SubkeyNames() override { return names(/*values=*/false); }
  Result<std::vector<std::string>> ValueNames() override { return names(/*values=*/true); }

  Result<std::string> StringValue(const std::string& name) override {
    DWORD type = 0;
    auto data = query(name, &type);
    if (!data.ok()) return data.error();
    if (type != REG_SZ && type != REG_EXPAND_SZ) return kErrRegistryValueType;
    std::wstring text(reinterpret_cast<const wchar_t*>(data->data()),
                      data->size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return win::narrow(text);
  }

  Result<uint32_t> DwordValue(const std::string& name) override {
    DWORD type = 0;
    auto data = query(name, &type);
    if (!data.ok()) return data.error();
    if (type != REG_DWORD || data->size() != sizeof(DWORD)) return kErrRegistryValueType;
    DWORD v = 0;
    std::memcpy(&v, data->data(), sizeof v);
    return static_cast<uint32_t>(v);
  }

 private:
  Result<std::vector<std::string>> names(bool values) {
    DWORD max_subkey = 0, max_value = 0;
    LSTATUS rc = ::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, &max_subkey, nullptr,
                                    nullptr, &max_value, nullptr, nullptr, nullptr);
    if (rc != ERROR_SUCCESS) return registryError(rc);
    std::vector<wchar_t> buf((values ? max_value : max_subkey) + 1);
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
      DWORD len = static_cast<DWORD>(buf.size());
      rc = values ? ::RegEnumValueW(key_, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr)
                  : ::RegEnumKeyExW(key_, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) return out;
      if (rc == ERROR_MORE_DATA) {  // a longer name was added meanwhile
        buf.resize(buf.size() * 2 + 256);
        --i;
        continue;
      }
      if (rc != ERROR_SUCCESS) return registryError(rc);
      out.push_back(win::narrow(std::wstring_view(buf.data(), len)));
    }
  }

  Result<std::vector<BYTE>> query(const std::string& name, DWORD* type) {
    std::wstring wname = win::widen(name);
    for (;;) {
      DWORD size = 0;
      LSTATUS rc = ::RegQueryValueExW(key_, wname.c_str(), nullptr, type, nullptr, &size);
      if (rc != ERROR_SUCCESS) return registryError(rc);
      std::vector<BYTE> data(size);
      rc = ::RegQueryValueExW(key_, wname.c_str(), nullptr, type, data.data(), &size);
      if (rc == ERROR_MORE_DATA) continue;  // the value grew meanwhile
      if (rc != ERROR_SUCCESS) return registryError(rc);
      data.resize(size);
      return data;
    }
  }

  HKEY key_;
};

}  // namespace

Result<std::unique_ptr<RegistryKey>> openLocalMachineKey(const std::string& path) {
  HKEY key = nullptr;
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win::widen(path).c_str(), 0,
                               KEY_READ | KEY_WOW64_64KEY, &key);
  if (rc != ERROR_SUCCESS) return registryError(rc);
  return std::unique_ptr<RegistryKey>(std::make_unique<WinRegistryKey>(key));
}

}  // namespace orvane::platform
