// The hardware profile from wmic (or Get-CimInstance where wmic is gone) and
// bcdedit, and the lenient reader of their CSV output.
#include <cstdlib>
#include <sstream>

#include "log/log.h"
#include "systemstate/systemstate.h"

namespace orvane::systemstate {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string trimLeft(std::string s) {
  size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

std::string trim(const std::string& s) {
  std::string t = trimLeft(s);
  while (!t.empty() && isSpace(t.back())) t.pop_back();
  return t;
}

// Splits the text into lines; a line feed ends a line, and every carriage
// return directly before it (wmic writes "\r\r\n" into pipes) is dropped, as
// are carriage returns at the very end.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    size_t cut = end;
    while (cut > start && text[cut - 1] == '\r') --cut;
    lines.emplace_back(text.substr(start, cut - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// Reads the records: fields separated by ",", leading white space of each
// field dropped, quotes lenient (a quote inside an unquoted field, or a lone
// one inside a quoted field, is taken literally), a quoted field may run
// over lines, and empty lines are no records.
std::vector<std::vector<std::string>> readRecords(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  auto lines = splitLines(text);
  for (size_t li = 0; li < lines.size(); ++li) {
    if (lines[li].empty()) continue;
    std::vector<std::string> fields;
    std::string line = lines[li];
    size_t i = 0;
    for (;;) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::string field;
      if (i < line.size() && line[i] == '"') {
        ++i;
        for (;;) {
          if (i >= line.size()) {
            if (li + 1 >= lines.size()) break;  // unterminated at the end: keep what was read
            field += '\n';
            line = lines[++li];
            i = 0;
            continue;
          }
          char c = line[i];
          if (c != '"') {
            field += c;
            ++i;
            continue;
          }
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          if (i + 1 >= line.size() || line[i + 1] == ',') {
            ++i;
            break;
          }
          field += '"';  // a lone quote
          ++i;
        }
        // Anything between the closing quote and the separator belongs to it.
        while (i < line.size() && line[i] != ',') field += line[i++];
      } else {
        size_t comma = line.find(',', i);
        size_t end = comma == std::string::npos ? line.size() : comma;
        field = line.substr(i, end - i);
        i = end;
      }
      fields.push_back(std::move(field));
      if (i >= line.size()) break;
      ++i;  // the separator
      if (i >= line.size()) {
        fields.emplace_back();
        break;
      }
    }
    records.push_back(std::move(fields));
  }
  return records;
}

int64_t parseInt(const std::string& s) {
  if (s.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno != 0 || end == s.c_str() || *end != '\0') return 0;
  return v;
}

std::string cell(const CSVRow& row, const std::string& column) {
  auto it = row.find(column);
  return it == row.end() ? std::string() : it->second;
}

struct Query {
  const char* wmicClass;
  std::vector<std::string> wmicProperties;
  const char* cimClass;
  const char* cimFilter;             // empty: none
  std::vector<std::string> columns;  // as wmic heads them
};

// The queries in the order they run; bcdedit runs between "bios" and
// "baseboard".
const std::vector<Query>& queries() {
  static const std::vector<Query> q = {
      {"cpu", {"name", "numberofcores"}, "Win32_Processor", "", {"Name", "NumberOfCores"}},
      {"computersystem",
       {"totalphysicalmemory"},
       "Win32_ComputerSystem",
       "",
       {"TotalPhysicalMemory"}},
      {"diskdrive", {"name", "size", "model"}, "Win32_DiskDrive", "", {"Name", "Size", "Model"}},
      {"logicaldisk",
       {"name", "filesystem", "size", "freespace", "volumename"},
       "Win32_LogicalDisk",
       "",
       {"Name", "FileSystem", "Size", "FreeSpace", "VolumeName"}},
      {"nic where \"netconnectionstatus=2\"",
       {"name", "macaddress"},
       "Win32_NetworkAdapter",
       "NetConnectionStatus=2",
       {"Name", "MACAddress"}},
      {"bios", {"smbiosbiosversion"}, "Win32_BIOS", "", {"SMBIOSBIOSVersion"}},
      {"baseboard",
       {"manufacturer", "product"},
       "Win32_BaseBoard",
       "",
       {"Manufacturer", "Product"}},
  };
  return q;
}

// The same class through Get-CimInstance, printed as CSV with wmic's
// headers. The script is fixed text: nothing from outside reaches it.
std::string cimScript(const Query& q) {
  std::string cols;
  for (const auto& c : q.columns) {
    if (!cols.empty()) cols += ',';
    cols += c;
  }
  std::string script = "Get-CimInstance -ClassName " + std::string(q.cimClass);
  if (*q.cimFilter) script += " -Filter '" + std::string(q.cimFilter) + "'";
  script += " | Select-Object " + cols + " | ConvertTo-Csv -NoTypeInformation";
  return script;
}

}  // namespace

std::vector<CSVRow> allCSVRows(std::string_view text) {
  std::vector<CSVRow> rows;
  std::vector<std::string> header;
  bool have_header = false;
  for (auto& rec : readRecords(text)) {
    if (rec.empty() || (rec.size() == 1 && trim(rec[0]).empty())) continue;
    if (!have_header) {
      header = std::move(rec);
      have_header = true;
      continue;
    }
    CSVRow row;
    for (size_t j = 0; j < header.size() && j < rec.size(); ++j) row[header[j]] = trim(rec[j]);
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::string> wmicCSV(const ToolRunner& tools, const std::string& cls,
                            const std::vector<std::string>& properties) {
  std::vector<std::string> argv{"wmic"};
  std::istringstream words(cls);
  for (std::string w; words >> w;) argv.push_back(w);
  std::string joined;
  for (const auto& p : properties) {
    if (!joined.empty()) joined += ',';
    joined += p;
  }
  argv.insert(argv.end(), {"get", joined, "/format:csv"});
  std::string out;
  if (Error err = tools.run(argv, false, out)) return err;
  return out;
}

Result<std::vector<CSVRow>> WindowsCollector::query(size_t index) const {
  const Query& q = queries()[index];
  auto out = wmicCSV(tools_, q.wmicClass, q.wmicProperties);
  if (!out.ok() && is(out.error(), platform::kErrExecNotFound)) {
    std::string text;
    if (Error err = tools_.run(
            {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", cimScript(q)}, false,
            text)) {
      return err;
    }
    return allCSVRows(text);
  }
  if (!out.ok()) return out.error();
  return allCSVRows(*out);
}

HardwareProfile WindowsCollector::CollectHardwareProfile() const {
  HardwareProfile p;
  auto first = [this](size_t index) -> std::optional<CSVRow> {
    auto rows = query(index);
    if (!rows.ok() || rows->empty()) return std::nullopt;
    return rows->front();
  };
  if (auto row = first(0)) {
    p.CPUModel = cell(*row, "Name");
    p.CPUCores = parseInt(cell(*row, "NumberOfCores"));
  }
  if (auto row = first(1)) p.TotalMemoryMB = parseInt(cell(*row, "TotalPhysicalMemory")) / 1048576;
  if (auto rows = query(2); rows.ok()) {
    for (const auto& row : *rows) {
      p.Disks.push_back({cell(row, "Name"), parseInt(cell(row, "Size")), cell(row, "Model"), {}});
    }
  }
  if (auto rows = query(3); rows.ok()) {
    for (const auto& row : *rows) {
      PartitionInfo part;
      part.Name = cell(row, "Name");
      part.MountPoint = part.Name;
      part.FSType = cell(row, "FileSystem");
      part.SizeBytes = parseInt(cell(row, "Size"));
      part.UsedBytes = part.SizeBytes - parseInt(cell(row, "FreeSpace"));
      part.Label = cell(row, "VolumeName");
      bool placed = false;
      for (auto& disk : p.Disks) {
        if (part.Name.starts_with(disk.Name)) {
          disk.Partitions.push_back(part);
          placed = true;
          break;
        }
      }
      if (!placed) p.Disks.push_back({part.Name, part.SizeBytes, "", {part}});
    }
  }
  if (auto rows = query(4); rows.ok()) {
    for (const auto& row : *rows) {
      p.NetworkAdapters.push_back({cell(row, "Name"), cell(row, "MACAddress"), ""});
    }
  }
  if (auto row = first(5)) p.BIOSVersion = cell(*row, "SMBIOSBIOSVersion");
  std::string bcd;
  if (!tools_.run({"bcdedit"}, false, bcd)) p.IsUEFI = bcd.find("\\EFI\\") != std::string::npos;
  if (auto row = first(6)) p.Motherboard = cell(*row, "Manufacturer") + " " + cell(*row, "Product");
  return p;
}

Json toJson(const HardwareProfile& p) {
  Json j;
  j["cpuModel"] = p.CPUModel;
  j["cpuCores"] = p.CPUCores;
  j["totalMemoryMB"] = p.TotalMemoryMB;
  if (p.Disks.empty()) {
    j["disks"] = nullptr;
  } else {
    Json disks = Json::array();
    for (const auto& d : p.Disks) {
      Json dj;
      dj["name"] = d.Name;
      dj["sizeBytes"] = d.SizeBytes;
      if (!d.Model.empty()) dj["model"] = d.Model;
      if (!d.Partitions.empty()) {
        Json parts = Json::array();
        for (const auto& pt : d.Partitions) {
          Json pj;
          pj["name"] = pt.Name;
          pj["mountPoint"] = pt.MountPoint;
          pj["fsType"] = pt.FSType;
          pj["sizeBytes"] = pt.SizeBytes;
          pj["usedBytes"] = pt.UsedBytes;
          if (!pt.Label.empty()) pj["label"] = pt.Label;
          parts.push_back(pj);
        }
        dj["partitions"] = parts;
      }
      disks.push_back(dj);
    }
    j["disks"] = disks;
  }
  if (p.NetworkAdapters.empty()) {
    j["networkAdapters"] = nullptr;
  } else {
    Json nics = Json::array();
    for (const auto& n : p.NetworkAdapters) {
      Json nj;
      nj["name"] = n.Name;
      nj["macAddress"] = n.MACAddress;
      if (!n.Driver.empty()) nj["driver"] = n.Driver;
      nics.push_back(nj);
    }
    j["networkAdapters"] = nics;
  }
  if (!p.BIOSVersion.empty()) j["biosVersion"] = p.BIOSVersion;
  j["isUefi"] = p.IsUEFI;
  if (!p.Motherboard.empty()) j["motherboard"] = p.Motherboard;
  return j;
}

}  // namespace orvane::systemstate
