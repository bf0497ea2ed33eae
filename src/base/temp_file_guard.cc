/*
 * Ties a temporary file to one owner: destruction and move assignment share a cleanup that a null
 * fs_ turns off.
 */
#include "base/temp_file_guard.h"

#include <utility>

namespace nolt {

TempFileGuard::~TempFileGuard() { CleanUp(); }

// Nulling other.fs_ keeps the source's destructor from removing the file.
TempFileGuard::TempFileGuard(TempFileGuard&& other) noexcept
    : fs_(std::exchange(other.fs_, nullptr)),
      fd_(std::move(other.fd_)),
      path_(std::move(other.path_)) {}

TempFileGuard& TempFileGuard::operator=(TempFileGuard&& other) noexcept {
  // Without this test, self-assignment would remove the held file.
  if (this != &other) {
    CleanUp();
    fs_ = std::exchange(other.fs_, nullptr);
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
  }
  return *this;
}

void TempFileGuard::CleanUp() {
  if (fs_ == nullptr) return;
  // Dropped: see the header.
  (void)fd_.Close();
  (void)fs_->Remove(path_);
  fs_ = nullptr;
}

}  // namespace nolt
