#include "ormund/db/detail/wal_index.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>

namespace ormund::db::detail {

namespace {

// The header's layout: 48 bytes, kept twice in a row at the start of the index.
//   u32 version, u32 unused, u32 change counter, u8 initialised, u8 big-endian checksums,
//   u16 page size, u32 last valid frame, u32 pages, u32 frame checksum[2], u32 salt[2],
//   u32 checksum[2] over the 40 bytes before it, in the machine's byte order.
constexpr size_t kHeaderWords = 12;
constexpr size_t kHeaderBytes = kHeaderWords * 4;
constexpr size_t kMapBytes = 4096;
constexpr size_t kInitByte = 12;

void copyHeader(const volatile uint32_t* from, CommitMark& to) {
  for (size_t i = 0; i < kHeaderWords; i++) to.words[i] = from[i];
}

bool checksumOk(const CommitMark& h) {
  uint32_t s1 = 0, s2 = 0;
  for (size_t i = 0; i < 10; i += 2) {
    s1 += h.words[i] + s2;
    s2 += h.words[i + 1] + s1;
  }
  return s1 == h.words[10] && s2 == h.words[11];
}

}  // namespace

std::unique_ptr<WalIndexHeader> WalIndexHeader::Open(const std::string& dbPath) {
  if (dbPath.empty() || dbPath == ":memory:") return nullptr;
  const int fd = ::open((dbPath + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) >= 2 * kHeaderBytes) {
    map = ::mmap(nullptr, kMapBytes, PROT_READ, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (map == MAP_FAILED) return nullptr;
  return std::unique_ptr<WalIndexHeader>(new WalIndexHeader(map));
}

WalIndexHeader::~WalIndexHeader() { ::munmap(const_cast<void*>(map_), kMapBytes); }

std::optional<CommitMark> WalIndexHeader::Read() const {
  // A writer stores the second copy, then the first; reading the first, then the second, a
  // header being rewritten shows two different copies.
  const auto* words = static_cast<const volatile uint32_t*>(map_);
  CommitMark first, second;
  copyHeader(words, first);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  copyHeader(words + kHeaderWords, second);
  if (first != second) return std::nullopt;
  const auto* bytes = reinterpret_cast<const unsigned char*>(first.words.data());
  if (bytes[kInitByte] == 0 || !checksumOk(first)) return std::nullopt;
  return first;
}

}  // namespace ormund::db::detail
