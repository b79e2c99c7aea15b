// Fresh memory mapped in one call rather than a page fault at a time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

namespace quillfen {

// Maps every whole page of `data[0, size)`, a block about to be written from start to end.
// Touched one by one, fresh pages each cost a fault, which inside a virtual machine costs about
// ten times what mapping them in one call does; a record or a central directory of tens of
// thousands of files runs to megabytes. Small blocks are left alone, and so is any failure: the
// pages are then mapped as they are touched, as always.
void prefault(void* data, std::size_t size);

// Makes room in `values` for `more` elements beyond its size, doubling as a vector does and
// mapping the new storage at once (see prefault): for the vectors that grow by one entry per file.
template <class T>
void reserve_prefaulted(std::vector<T>& values, std::size_t more) {
  if (values.size() + more <= values.capacity()) return;
  std::vector<T> larger;
  larger.reserve(std::max(values.size() + more, std::max<std::size_t>(2 * values.capacity(), 64)));
  // Mapped before the elements move in, which would fault on every page.
  prefault(larger.data(), larger.capacity() * sizeof(T));
  std::move(values.begin(), values.end(), std::back_inserter(larger));
  values.swap(larger);
}

}  // namespace quillfen
