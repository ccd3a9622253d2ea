#include "kestrine/transport/grpc/payload_pool.h"

#include <bit>

#include "kestrine/base/memory/sanitizer_heap.h"

namespace kestrine::transport::grpc {

namespace {

constexpr unsigned MIN_POWER = 16;  // log2 of MIN_POOLED_BYTES
constexpr unsigned MAX_POWER = 22;  // log2 of MAX_POOLED_BYTES
constexpr std::size_t STEPS = 4;    // classes per power of two
constexpr std::size_t CLASSES = (MAX_POWER - MIN_POWER) * STEPS + 1;

static_assert(PayloadPool::MIN_POOLED_BYTES == std::size_t{1} << MIN_POWER);
static_assert(PayloadPool::MAX_POOLED_BYTES == std::size_t{1} << MAX_POWER);

// The class of a capacity class_capacity() gave.
std::size_t class_index(std::size_t capacity) {
  const std::size_t floor = std::bit_floor(capacity);
  const auto power = static_cast<std::size_t>(std::countr_zero(floor));
  return (power - MIN_POWER) * STEPS + (capacity - floor) / (floor / STEPS);
}

}  // namespace

struct PayloadPool::State {
  explicit State(std::size_t limit) : retained_limit(limit) {}

  // A buffer ready for another payload, or none.
  std::unique_ptr<std::uint8_t[]> take(std::size_t index) {
    std::lock_guard lock(mutex);
    auto& idle = classes[index];
    if (idle.empty()) {
      return nullptr;
    }
    std::unique_ptr<std::uint8_t[]> block = std::move(idle.back());
    idle.pop_back();
    retained -= capacity_of(index);
    return block;
  }

  // Keeps the buffer when the limit allows; frees it (after the lock) otherwise.
  void give_back(std::size_t index, std::unique_ptr<std::uint8_t[]> block) {
    {
      std::lock_guard lock(mutex);
      const std::size_t capacity = capacity_of(index);
      if (retained_limit - retained >= capacity) {
        retained += capacity;
        classes[index].push_back(std::move(block));
        return;
      }
    }
    block.reset();
  }

  static std::size_t capacity_of(std::size_t index) {
    const std::size_t floor = std::size_t{1} << (MIN_POWER + index / STEPS);
    return floor + (index % STEPS) * (floor / STEPS);
  }

  const std::size_t retained_limit;
  mutable std::mutex mutex;
  std::size_t retained = 0;
  std::array<std::vector<std::unique_ptr<std::uint8_t[]>>, CLASSES> classes;
};

// What a gathered payload's views hold: the buffer goes back to the pool (if
// it still exists) when the last of them goes.
struct PayloadPool::Lease {
  Lease(std::weak_ptr<PayloadPool::State> pool, std::size_t index, std::unique_ptr<std::uint8_t[]> block)
      : pool(std::move(pool)), index(index), block(std::move(block)) {}
  ~Lease() {
    if (auto state = pool.lock()) {
      state->give_back(index, std::move(block));
    }
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  std::weak_ptr<PayloadPool::State> pool;
  std::size_t index;
  std::unique_ptr<std::uint8_t[]> block;
};

PayloadPool::PayloadPool(std::size_t retained_limit) : state_(std::make_shared<State>(retained_limit)) {}

PayloadPool::~PayloadPool() = default;

std::size_t PayloadPool::class_capacity(std::size_t size) {
  if (size < MIN_POOLED_BYTES || size > MAX_POOLED_BYTES) {
    return 0;
  }
  const std::size_t floor = std::bit_floor(size);
  const std::size_t step = floor / STEPS;
  return (size + step - 1) / step * step;
}

io::SharedBytes PayloadPool::gather(const io::SharedSlices& slices) {
  const std::size_t capacity = class_capacity(slices.size());
  if (capacity == 0 || slices.pieces().size() <= 1) {
    return slices.gather();
  }
  const std::size_t index = class_index(capacity);
  // Where AddressSanitizer watches the heap, a payload gets a block of its own
  // size from it and gives it back to it: past its size and once released, a
  // pooled buffer would be bytes the sanitizer cannot tell from one in use.
  const bool pooled = !base::address_sanitizer_watches_heap();
  std::unique_ptr<std::uint8_t[]> block = pooled ? state_->take(index) : nullptr;
  if (!block) {
    // Not value-initialised: every byte handed out is written below.
    block.reset(new std::uint8_t[pooled ? capacity : slices.size()]);
  }
  slices.copy_to(block.get());
  const std::span<const std::uint8_t> bytes(block.get(), slices.size());
  auto lease = std::make_shared<const Lease>(pooled ? std::weak_ptr<State>(state_) : std::weak_ptr<State>(),
                                             index, std::move(block));
  return io::SharedBytes::view_of(std::move(lease), bytes);
}

std::size_t PayloadPool::retained_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->retained;
}

PayloadPool& PayloadPool::shared() {
  // Never destroyed: payloads may outlive every static of the process.
  static PayloadPool* pool = new PayloadPool();
  return *pool;
}

}  // namespace kestrine::transport::grpc
