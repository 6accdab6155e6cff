// A large buffer taken straight from the kernel and given back to it when
// it goes away. The allocator keeps freed blocks of this size in the free
// lists of the thread that freed them (its threshold for mapping grows with
// each one freed), so the buffers of a deploy, made on threads that come and
// go, would stay in the resident memory after it.
#pragma once

#include <sys/mman.h>

#include <cstddef>

namespace store {

class MappedBuffer {
 public:
  MappedBuffer() = default;
  // When the kernel refuses a mapping, the allocator's memory is used.
  explicit MappedBuffer(std::size_t size) : size_(size) {
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) {
      data_ = static_cast<char*>(p);
      mapped_ = true;
    } else {
      data_ = new char[size];
    }
  }
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;
  ~MappedBuffer() {
    if (mapped_) ::munmap(data_, size_);
    else delete[] data_;
  }

  char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
};

}  // namespace store
