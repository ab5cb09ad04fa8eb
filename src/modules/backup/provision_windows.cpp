// The Windows half of provisioning: the ZIP archive through minizip, read from memory, and the
// installation folder below the local application-data folder.
#include <windows.h>

#include <minizip/unzip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/file.h"
#include "modules/backup/provision.h"

namespace tlx::modules::backup {

namespace {

namespace fs = std::filesystem;

// An archive in memory as minizip's stream: the download is never written before its executable
// was checked.
struct Memory {
  // Only a view: the caller's bytes must stay alive until the archive is closed.
  std::string_view data;
  ZPOS64_T pos = 0;
};

// Hands the Memory object set as opaque back as the stream, so the other callbacks receive it. The
// file name is ignored.
voidpf ZCALLBACK mem_open(voidpf opaque, const void*, int) { return opaque; }
// Near the end it returns fewer bytes than asked for, and 0 once pos has reached the end.
uLong ZCALLBACK mem_read(voidpf, voidpf stream, void* buf, uLong size) {
  auto* m = static_cast<Memory*>(stream);
  ZPOS64_T left = m->pos < m->data.size() ? m->data.size() - m->pos : 0;
  uLong n = static_cast<uLong>(std::min<ZPOS64_T>(size, left));
  std::memcpy(buf, m->data.data() + m->pos, n);
  m->pos += n;
  return n;
}
uLong ZCALLBACK mem_write(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK mem_tell(voidpf, voidpf stream) { return static_cast<Memory*>(stream)->pos; }
// Allows positions from 0 up to and including the end. With 100 bytes and pos 90, a relative seek
// by 10 lands on 100, while one by 20 exceeds the 10 bytes left and returns -1 with pos unchanged.
long ZCALLBACK mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* m = static_cast<Memory*>(stream);
  ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_SET ? 0 : origin == ZLIB_FILEFUNC_SEEK_CUR ? m->pos : m->data.size();
  // Compares with the room that is left instead of adding first, as base + offset could wrap
  // around in unsigned arithmetic.
  if (offset > m->data.size() - std::min<ZPOS64_T>(base, m->data.size())) return -1;
  m->pos = base + offset;
  return 0;
}
int ZCALLBACK mem_close(voidpf, voidpf) { return 0; }
int ZCALLBACK mem_error(voidpf, voidpf) { return 0; }

std::string zip_error(int code) { return "minizip error " + std::to_string(code); }

// No entry of a release archive comes near this; a bomb's declared size is not believed either.
constexpr uLong kMaxEntry = 512u << 20;

}  // namespace

// Every architecture other than ARM64 is reported as amd64.
std::string hostArch() {
  SYSTEM_INFO si{};
  ::GetNativeSystemInfo(&si);
  return si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_ARM64 ? "arm64" : "amd64";
}

// Only builds the path; resticCacheDir creates the folder. An unset and an empty LOCALAPPDATA both
// lead to the temporary folder.
std::string agentDataDir() {
  const char* local = std::getenv("LOCALAPPDATA");
  fs::path dir;
  if (local != nullptr && *local != '\0') {
    dir = local;
  } else {
    std::error_code ec;
    dir = fs::temp_directory_path(ec);
  }
  return (dir / "telvarinox-agent").string();
}

core::Result<std::string> resticCacheDir() {
  std::string dir = core::join_path(agentDataDir(), "bin");
  if (auto made = core::make_dirs(dir, 0755); !made) return core::fail(made.error());
  return dir;
}

// Returns the content of the first entry whose base name ends in .exe, unpacked entirely in
// memory. An error in any entry before it ends the search.
core::Result<std::string> extractResticFromZip(std::string_view data) {
  // Must be declared before closer: locals are destroyed in reverse order, so unzClose can still
  // use the stream.
  Memory mem{data, 0};
  zlib_filefunc64_def io{};
  io.zopen64_file = mem_open;
  io.zread_file = mem_read;
  io.zwrite_file = mem_write;
  io.ztell64_file = mem_tell;
  io.zseek64_file = mem_seek;
  io.zclose_file = mem_close;
  io.zerror_file = mem_error;
  io.opaque = &mem;
  unzFile zip = ::unzOpen2_64("archive", &io);
  if (zip == nullptr) return core::fail("read zip: not a ZIP archive");
  // Closes the archive on each return below. The current entry is closed separately, because the
  // result of that call matters.
  struct Closer {
    unzFile z;
    ~Closer() { ::unzClose(z); }
  } closer{zip};
  // Only the end-of-list code ends the loop. Other codes enter the body and are returned as
  // errors, so a damaged directory is not mistaken for an archive without an .exe.
  for (int rc = ::unzGoToFirstFile(zip); rc != UNZ_END_OF_LIST_OF_FILE; rc = ::unzGoToNextFile(zip)) {
    if (rc != UNZ_OK) return core::fail("read zip: " + zip_error(rc));
    unz_file_info64 info{};
    // minizip adds no terminator when a name fills the buffer. The zeroed last byte, held back
    // from the size passed below, ends the string in that case.
    char name_buf[1024] = {};
    if (int r = ::unzGetCurrentFileInfo64(zip, &info, name_buf, sizeof name_buf - 1, nullptr, 0, nullptr, 0);
        r != UNZ_OK)
      return core::fail("read zip: " + zip_error(r));
    std::string name = name_buf;
    if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    // The length test refuses an entry named just ".exe".
    if (name.size() <= 4 || !name.ends_with(".exe")) continue;
    if (int r = ::unzOpenCurrentFile(zip); r != UNZ_OK) return core::fail("open zip entry: " + zip_error(r));
    std::string out;
    char buf[65536];
    for (;;) {
      int n = ::unzReadCurrentFile(zip, buf, sizeof buf);
      if (n < 0) {
        ::unzCloseCurrentFile(zip);
        return core::fail("read zip entry: " + zip_error(n));
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Counts the bytes really unpacked, so memory use stays within one 64 KiB block of the
      // limit, whatever size the entry declares.
      if (out.size() > kMaxEntry) {
        ::unzCloseCurrentFile(zip);
        return core::fail("read zip entry: larger than " + std::to_string(kMaxEntry) + " bytes");
      }
    }
    // A wrong CRC shows only here.
    if (int r = ::unzCloseCurrentFile(zip); r != UNZ_OK) {
      return core::fail("read zip entry: " + (r == UNZ_CRCERROR ? std::string("CRC mismatch") : zip_error(r)));
    }
    return out;
  }
  return core::fail("zip enthielt keine .exe-Datei");
}

// Keeps the common interface complete on Windows. The data is not looked at and the call fails
// every time.
core::Result<std::string> extractResticFromBz2(std::string_view) {
  return core::fail("read bz2: not supported on Windows (the release archive is a ZIP)");
}

}  // namespace tlx::modules::backup
