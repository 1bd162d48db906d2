/*
 * Passes length-prefixed blocks between threads through a fixed array of equal slots. A write
 * reserves a slot under the mutex, evicting the oldest block if all slots are taken, then fills
 * it, unlocks and signals data_event. A read takes blocks oldest first in one locked pass, then
 * signals space_event. Stored indices keep counting up until a clear, and a modulo maps them to
 * slots. data_size is atomic so that a reader can look for data before it locks.
 */
#include "libpal/memory/rbuf.h"

#include <string.h>

#include "libpal/os/os_assert.h"

// The ring logs under the tag of the packed-record channels it serves.
#define RB_LOG(level_word, fmt, ...) \
  pl_log_printf((level_word), "bsv", __FILE__, __LINE__, __func__, fmt, ##__VA_ARGS__)

// Returns from the enclosing function when expr is false, so it has to stand before the mutex is
// taken.
#define RB_CHK(expr, text, ret)                                        \
  do {                                                                 \
    if (!(expr)) {                                                     \
      pl_chk_assert_report("bsv", __FILE__, __LINE__, __func__, text); \
      return ret;                                                      \
    }                                                                  \
  } while (0)

namespace {

// Maps a running index to its slot: with 4 slots, index 5 lands in slot 1. Widening to size_t
// comes before the multiplication, so the offset is not computed in 32 bits where size_t is wider.
uint8_t *slot_at(const rbuf_t *rb, uint64_t idx) {
  return rb->data + (size_t)(idx % rb->MaxQueueSize) * rb->BlockSize;
}

// The prefix goes through memcpy because slots need not be aligned: a block size of 5 gives a
// stride of 7.
uint32_t prefix_get(const rbuf_t *rb, const uint8_t *slot) {
  if (rb->bs_byte == 2) {
    uint16_t v;
    memcpy(&v, slot, 2);
    return v;
  }
  uint32_t v;
  memcpy(&v, slot, 4);
  return v;
}

void prefix_set(const rbuf_t *rb, uint8_t *slot, uint32_t size) {
  if (rb->bs_byte == 2) {
    uint16_t v = (uint16_t)size;
    memcpy(slot, &v, 2);
  } else {
    memcpy(slot, &size, 4);
  }
}

void data_size_add(rbuf_t *rb, uint32_t n) { __atomic_add_fetch(&rb->data_size, n, __ATOMIC_SEQ_CST); }
void data_size_sub(rbuf_t *rb, uint32_t n) { __atomic_sub_fetch(&rb->data_size, n, __ATOMIC_SEQ_CST); }
uint32_t data_size_of(const rbuf_t *rb) { return __atomic_load_n(&rb->data_size, __ATOMIC_SEQ_CST); }

// Room test of a read type for `room` bytes left in the caller's buffer.
bool room_for_block(const rbuf_t *rb, int type, uint64_t room) {
  if (type == RBUF_READ_RAW) return room >= rb->BlockSize;
  // The prefix is not copied for these types, so this amounts to room for block_size data bytes.
  // The largest possible block is assumed, whatever the next one's real length.
  return room + rb->bs_byte >= rb->BlockSize;
}

}  // namespace

rbuf_t *rbuf_init(uint32_t all_size, uint32_t block_size) {
  RB_CHK(all_size > 2, "all_size>2", NULL);
  const uint8_t wide = block_size > UINT16_MAX ? 1 : 0;
  if (!wide) RB_CHK(block_size > 2 && block_size <= UINT16_MAX, "block_size>2 && block_size<=UINT16_MAX", NULL);
  const uint32_t bs_byte = wide ? 4 : 2;
  // In 64 bits, so that a block size near 4 GiB cannot wrap the stride into
  // a small slot that would then accept a huge block.
  const uint64_t stride = (uint64_t)block_size + bs_byte;
  // For example, all_size 100 with block_size 18 gives a stride of 20 and 5 slots. A remainder too
  // small for a slot stays unused.
  const uint64_t slots = all_size / stride;
  // With a single slot rbuf_is_full would report full even on an empty ring, and rbuf_write_wait
  // could never write.
  if (slots < 2) {
    RB_LOG(LOG2_ERR, "MaxQueueSize=%d <2 error\n", (int)slots);
    return NULL;
  }

  uint8_t *data = static_cast<uint8_t *>(os_malloc(all_size));
  if (data == NULL) return NULL;
  rbuf_t *rb = static_cast<rbuf_t *>(os_malloc0(sizeof(rbuf_t)));
  if (rb == NULL) {
    os_free(data);
    return NULL;
  }
  rb->all_size = all_size;
  rb->wide = wide;
  rb->bs_byte = bs_byte;
  rb->BlockSize = (uint32_t)stride;
  rb->MaxQueueSize = (uint32_t)slots;
  rb->data = data;
  rb->lock = mutex_malloc();
  // Each object is created only if the one before it succeeded, so testing space_event alone
  // covers all three.
  rb->data_event = rb->lock != NULL ? pcond_malloc() : NULL;
  rb->space_event = rb->data_event != NULL ? pcond_malloc() : NULL;
  if (rb->space_event == NULL) {
    rbuf_exit(rb);
    return NULL;
  }
  return rb;
}

// Takes no lock before freeing it, so other threads must have finished with the ring.
int rbuf_exit(rbuf_t *rb) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  mutex_free(rb->lock);
  pcond_free(rb->data_event);
  pcond_free(rb->space_event);
  os_free(rb->data);
  os_free(rb);
  return 0;
}

// Old bytes stay in the slots, but equal indices make them unreachable. The statistics restart
// from zero as well.
int rbuf_clear(rbuf_t *rb) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  rb->count = 0;
  rb->read_idx = rb->write_idx = 0;
  rb->write_byte = rb->write_count = rb->read_byte = rb->read_count = rb->drop_byte = rb->drop_count = 0;
  __atomic_store_n(&rb->data_size, 0u, __ATOMIC_SEQ_CST);
  pcond_reset(rb->data_event);
  pcond_reset(rb->space_event);
  return 0;
}

void *rbuf_alloc_lock(rbuf_t *rb, uint32_t size) {
  RB_CHK(rb != NULL, "h!=NULL", NULL);
  RB_CHK(size > 0 && size <= rb->BlockSize - rb->bs_byte, "size>0 && size<=ctx->BlockSize-ctx->bs_byte", NULL);
  mutex_lock(rb->lock);
  // In a full ring both indices map to the same slot: with 4 slots, read_idx 3 and write_idx 7
  // both give slot 3. The old length must therefore be read before prefix_set overwrites it. count
  // stays put, as one block leaves and one enters.
  if (rb->count == rb->MaxQueueSize) {
    uint32_t dropped = prefix_get(rb, slot_at(rb, rb->read_idx));
    rb->read_idx++;
    rb->drop_count++;
    rb->drop_byte += dropped;
    data_size_sub(rb, dropped);
  } else {
    rb->count++;
  }
  uint8_t *slot = slot_at(rb, rb->write_idx);
  rb->write_idx++;
  prefix_set(rb, slot, size);
  rb->write_byte += size;
  rb->write_count++;
  // Counted now, while the lock is held: a reader that sees it waits on the
  // lock until the slot is filled, and taking the block out later subtracts
  // exactly what was added here.
  data_size_add(rb, size);
  return slot + rb->bs_byte;
}

// Pairs with a successful rbuf_alloc_lock. Signalling after the unlock lets the woken reader find
// the mutex released by this writer.
void rbuf_unlock(rbuf_t *rb) {
  if (rb == NULL) return;
  mutex_unlock(rb->lock);
  pcond_signal(rb->data_event);
}

int rbuf_write(rbuf_t *rb, const void *block, uint32_t size) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  RB_CHK(block != NULL, "block!=NULL", -1);
  void *dst = rbuf_alloc_lock(rb, size);
  // A refused size returns before locking, so there is nothing to unlock here.
  if (dst == NULL) return -1;
  memcpy(dst, block, size);
  mutex_unlock(rb->lock);
  pcond_signal(rb->data_event);
  return 0;
}

int rbuf_write_wait(rbuf_t *rb, const void *block, uint32_t size, int ms) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  for (int waits = 0; rbuf_is_full(rb); waits++) {
    // A wake-up does not prove there is space, so the ring is tested again after each wait, and
    // the third full result gives up.
    if (waits == 2) return -1;
    int r = pcond_wait(rb->space_event, ms);
    if (r < 0) return r;
  }
  return rbuf_write(rb, block, size);
}

int rbuf_read_imp(rbuf_t *rb, void *buf_or_proc, uint32_t len, int type, int ms) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  RB_CHK(buf_or_proc != NULL, "buf!=NULL", -1);
  // The copying types need room for one largest block up front. Without this check the loop below
  // could stop at its first block on each call and the ring would never drain.
  switch (type) {
    case RBUF_READ_RAW:
      RB_CHK(room_for_block(rb, type, len), "len>=ctx->BlockSize", -1);
      break;
    case RBUF_READ_ONE:
    case RBUF_READ_DATA:
      RB_CHK(room_for_block(rb, type, len), "len+ctx->bs_byte>=ctx->BlockSize", -1);
      break;
    case RBUF_READ_PROC:
      break;
    default:
      RB_CHK(type >= 0 && type <= 3, "type>=0 && type<=3", -1);
  }

  // The callback type never waits; on an empty ring it returns 0 without calling proc.
  if (type != RBUF_READ_PROC) {
    for (int waits = 0; data_size_of(rb) == 0; waits++) {
      if (waits == 2) return 0;
      if (pcond_wait(rb->data_event, ms) < 0) return 0;
    }
  }

  mutex_lock(rb->lock);
  rb->read_count++;
  uint8_t *out = type == RBUF_READ_PROC ? NULL : static_cast<uint8_t *>(buf_or_proc);
  // Held in 64 bits so that adding the prefix width in room_for_block cannot wrap for a len near
  // the 32-bit limit.
  uint64_t room = len;
  uint32_t copied = 0;
  while (rb->read_idx < rb->write_idx) {
    // Tested before the block is taken, so one that does not fit stays for the next read. With
    // block_size 18, len 40 and 10-byte blocks, room goes 40, 30, 20, 10: three blocks are copied
    // and the fourth waits.
    if (type != RBUF_READ_PROC && !room_for_block(rb, type, room)) break;
    const uint8_t *slot = slot_at(rb, rb->read_idx);
    rb->read_idx++;
    const uint32_t n = prefix_get(rb, slot);
    rb->read_byte += n;
    uint32_t step = 0;
    switch (type) {
      case RBUF_READ_RAW:
        step = rb->bs_byte + n;
        memcpy(out, slot, step);
        break;
      case RBUF_READ_PROC:
        // proc receives a pointer into the slot, which a writer may reuse once the mutex is
        // released, so it must copy what it wants to keep. step stays 0 because nothing goes to a
        // caller's buffer.
        reinterpret_cast<rbuf_read_proc_t>(buf_or_proc)(slot + rb->bs_byte, n);
        break;
      default:
        step = n;
        memcpy(out, slot + rb->bs_byte, n);
        break;
    }
    rb->count--;
    data_size_sub(rb, n);
    if (out != NULL) out += step;
    room -= step;
    copied += step;
    if (type == RBUF_READ_ONE) break;
  }
  mutex_unlock(rb->lock);
  pcond_signal(rb->space_event);
  return type == RBUF_READ_PROC ? 0 : (int)copied;
}

int rbuf_read_raw(rbuf_t *rb, void *buf, uint32_t len) { return rbuf_read_imp(rb, buf, len, RBUF_READ_RAW, 0); }
int rbuf_read_one(rbuf_t *rb, void *buf, uint32_t len) { return rbuf_read_imp(rb, buf, len, RBUF_READ_ONE, 0); }
int rbuf_read_one_wait(rbuf_t *rb, void *buf, uint32_t len, int ms) {
  return rbuf_read_imp(rb, buf, len, RBUF_READ_ONE, ms);
}
int rbuf_read_proc(rbuf_t *rb, rbuf_read_proc_t proc) {
  return rbuf_read_imp(rb, reinterpret_cast<void *>(proc), 0, RBUF_READ_PROC, 0);
}
int rbuf_read(rbuf_t *rb, void *buf, uint32_t len) { return rbuf_read_imp(rb, buf, len, RBUF_READ_DATA, 0); }
int rbuf_read_wait(rbuf_t *rb, void *buf, uint32_t len, int ms) {
  return rbuf_read_imp(rb, buf, len, RBUF_READ_DATA, ms);
}

uint32_t rbuf_data_size(rbuf_t *rb) {
  RB_CHK(rb != NULL, "h!=NULL", 0);
  return data_size_of(rb);
}

int rbuf_is_full(rbuf_t *rb) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  mutex_lock(rb->lock);
  int full = (uint64_t)rb->count + 1 >= rb->MaxQueueSize ? 1 : 0;
  mutex_unlock(rb->lock);
  return full;
}

int rbuf_is_empty(rbuf_t *rb) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  mutex_lock(rb->lock);
  int empty = rb->read_idx >= rb->write_idx ? 1 : 0;
  mutex_unlock(rb->lock);
  return empty;
}

int rbuf_has_drop(rbuf_t *rb) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  return rb->drop_count != 0 ? 1 : 0;
}

uint64_t rbuf_get_drop_count(rbuf_t *rb) {
  RB_CHK(rb != NULL, "h!=NULL", 0);
  return rb->drop_count;
}

int rbuf_get_stat(rbuf_t *rb, rbuf_stat_t *out) {
  RB_CHK(rb != NULL, "h!=NULL", -1);
  RB_CHK(out != NULL, "stat!=NULL", -1);
  // One lock around all the copies makes the totals belong to the same moment.
  mutex_lock(rb->lock);
  out->write_byte = rb->write_byte;
  out->read_byte = rb->read_byte;
  out->drop_byte = rb->drop_byte;
  out->write_count = rb->write_count;
  out->read_count = rb->read_count;
  out->drop_count = rb->drop_count;
  mutex_unlock(rb->lock);
  return 0;
}

// For a filled length of 9 holding blocks of 3 and 2 bytes, offset moves 0, 5, 9 and the next call
// returns NULL. The returned pointer refers into the buffer itself.
void *rbuf_iter_next(rbuf_iter_t *it, uint32_t *len) {
  if (it == NULL || it->buffer == NULL) return NULL;
  // A prefix or a block that would reach past the filled part ends the walk:
  // the buffer came from a reader and its lengths are not trusted further.
  if (it->offset >= it->length || it->length - it->offset < 2) return NULL;
  uint16_t n;
  memcpy(&n, it->buffer + it->offset, 2);
  // The test above left at least two bytes, so this subtraction cannot wrap.
  if (n > it->length - it->offset - 2) {
    // Jumping to the end makes later calls return NULL too, instead of reading the same prefix
    // again.
    it->offset = it->length;
    return NULL;
  }
  uint8_t *data = it->buffer + it->offset + 2;
  if (len != NULL) *len = n;
  it->offset += 2 + n;
  return data;
}
