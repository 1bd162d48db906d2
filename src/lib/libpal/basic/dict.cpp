// Hash dictionary.
#include "libpal/basic/dict.h"

#include <string.h>

#include "libpal/basic/pl_cmp.h"
#include "libpal/basic/pl_hash.h"
#include "libpal/os/os_assert.h"

// A slot is three words {key, value, hash}: 12 bytes on a 32-bit target; on
// a 64-bit one the hash word is padded to pointer width.
static_assert(sizeof(dict_slot_t) == 3 * sizeof(void *), "dictionary slot is 3 words");
static_assert(sizeof(void *) != 4 || sizeof(dict_slot_t) == 12, "dictionary slot is 12 bytes");

namespace {

// Largest table: its byte size must fit the allocator's 32-bit size.
constexpr int64_t kMaxSlots = 1 << 26;

// The perturbation is consumed after 7 probes (32 bits, 5 at a time); from
// then on i = 5i + 1 has full period, so size + 7 probes visit every slot.
constexpr int kPerturbProbes = 7;

const void *key_as_string(const void *key, int *len) {
  *len = key != nullptr ? (int)strlen(static_cast<const char *>(key)) : 0;
  return key;
}

void free_default(void *user, void *p) {
  (void)user;
  os_free(p);
}

inline bool key_storable(const void *key) { return key != nullptr && key != DICT_KEY_DELETED; }

// hash_murmur2 of exactly 4 bytes, unrolled: integer keys are the hot case
// and need neither the call nor the generic block loop. The value must stay
// that of the general routine.
inline uint32_t murmur2_4(const void *bytes) {
  const uint32_t m = 0x5BD1E995;
  uint8_t b[4];
  memcpy(b, bytes, sizeof b);
  uint32_t k = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
  k *= m;
  k ^= k >> 24;
  k *= m;
  uint32_t h = (0x0BADCAFEu ^ 4u) * m;
  h ^= k;
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

// Integer keys hash their own 32-bit value; anything else hashes the bytes
// the key procedure names.
inline uint32_t key_hash(const dict_t *d, const void *key) {
  if (!(d->flags & (PL_MAP_KEY_DUP | PL_MAP_KEY_STR)) && d->hash_key_proc == key_as_string) {
    const uint32_t v = (uint32_t)(uintptr_t)key;
    return murmur2_4(&v);
  }
  int len = 0;
  const void *bytes = d->hash_key_proc(key, &len);
  return hash_murmur2(bytes, len);
}

inline bool slot_live(const dict_slot_t *s) { return key_storable(s->key); }

void release_entry(dict_t *d, dict_slot_t *s) {
  if (d->flags & (PL_MAP_KEY_DUP | PL_MAP_KEY_FREE)) d->key_free_proc(d->key_free_user, s->key);
  if (s->value != nullptr && (d->flags & (PL_MAP_VAL_DUP | PL_MAP_VAL_FREE)))
    d->value_free_proc(d->value_free_user, s->value);
}

// Re-insertion into a fresh table: keys are distinct and there are no deleted
// marks, so the first empty slot of the probe path is the key's place.
dict_slot_t *empty_slot_for(dict_slot_t *table, uint32_t size, uint32_t h) {
  const uint32_t mask = size - 1;
  uint32_t i = h & mask;
  uint32_t perturb = h;
  for (uint32_t n = 0; n <= size + kPerturbProbes; n++) {
    if (table[i].key == nullptr) return &table[i];
    i = (5 * i + perturb + 1) & mask;
    perturb >>= 5;
  }
  return nullptr;
}

// The probe of dict_lookup for a key whose hash is h. Kept inline so the
// lookups of dict_get_value cost no call beyond the hash.
inline dict_slot_t *probe(dict_t *d, const void *key, uint32_t h) {
  dict_slot_t *const table = d->table;
  const uint32_t size = (uint32_t)d->size;
  const uint32_t mask = size - 1;
  uint32_t i = h & mask;
  uint32_t perturb = h;

  dict_slot_t *s = &table[i];
  if (s->key == nullptr || s->key == key) return s;
  dict_slot_t *free_slot = nullptr;
  if (s->key == DICT_KEY_DELETED)
    free_slot = s;
  else if (s->hash == h && d->cmp_proc(key, s->key) == 0)
    return s;

  for (uint32_t n = 0; n < size + kPerturbProbes; n++) {
    i = (5 * i + perturb + 1) & mask;
    perturb >>= 5;
    s = &table[i];
    if (s->key == nullptr) return free_slot != nullptr ? free_slot : s;
    if (s->key == key) return s;
    if (s->key == DICT_KEY_DELETED) {
      if (free_slot == nullptr) free_slot = s;
    } else if (s->hash == h && d->cmp_proc(key, s->key) == 0) {
      return s;
    }
  }
  return free_slot;
}

}  // namespace

dict_t *dict_new(const pl_map_param_t *p) {
  static const pl_map_param_t kDefaults = {};
  if (p == nullptr) p = &kDefaults;
  dict_t *d = static_cast<dict_t *>(os_malloc0(sizeof(dict_t)));
  if (d == nullptr) return nullptr;
  d->table = static_cast<dict_slot_t *>(os_calloc(DICT_MIN_SIZE, sizeof(dict_slot_t)));
  if (d->table == nullptr) {
    os_free(d);
    return nullptr;
  }
  d->flags = p->flags;
  d->size = DICT_MIN_SIZE;
  d->hash_key_proc = p->hash_key_proc ? p->hash_key_proc : key_as_string;
  if (p->cmp_proc != nullptr) {
    d->cmp_proc = p->cmp_proc;
  } else if (!(d->flags & (PL_MAP_KEY_DUP | PL_MAP_KEY_STR)) && p->hash_key_proc == nullptr) {
    // Integer keys are equal only when identical; their 32-bit hash is a
    // bijection, so this runs only for 64-bit keys sharing their low half.
    d->cmp_proc = cmp_ptr_val_asc;
  } else {
    d->cmp_proc = cmp_str_asc;
  }
  d->key_free_proc = p->key_free_proc ? p->key_free_proc : free_default;
  d->key_free_user = p->key_free_user;
  d->value_free_proc = p->value_free_proc ? p->value_free_proc : free_default;
  d->value_free_user = p->value_free_user;
  return d;
}

dict_t *dict_new_flags(unsigned flags) {
  pl_map_param_t p = {};
  p.flags = flags;
  return dict_new(&p);
}

void dict_exit(dict_t *d) {
  PL_ASSERT_TXT(d != nullptr, "d!=NULL");
  for (int32_t i = 0; i < d->size; i++) {
    if (slot_live(&d->table[i])) release_entry(d, &d->table[i]);
  }
  os_free(d->table);
  os_free(d);
}

dict_slot_t *dict_lookup(dict_t *d, const void *key, unsigned *hash_out) {
  const uint32_t h = key_hash(d, key);
  if (hash_out != nullptr) *hash_out = h;
  return probe(d, key, h);
}

int dict_resize(dict_t *d) {
  const int64_t factor = d->size <= 64000 ? 4 : 2;
  int64_t new_size = d->size;
  while (new_size <= factor * d->used) new_size *= 2;
  // Same size without deleted marks: nothing to gain. With them, rebuilding
  // keeps empty slots on every probe path, so misses stay short.
  if (new_size == d->size && d->fill == d->used) return 0;
  if (new_size > kMaxSlots) return -1;
  dict_slot_t *table = static_cast<dict_slot_t *>(os_calloc((unsigned)new_size, sizeof(dict_slot_t)));
  if (table == nullptr) return -1;

  dict_slot_t *const old = d->table;
  const int32_t old_size = d->size;
  int32_t live = 0;
  for (int32_t i = 0; i < old_size; i++) {
    if (!slot_live(&old[i])) continue;
    // A slot keeps its key's hash, so the bytes need not be hashed again.
    dict_slot_t *s = empty_slot_for(table, (uint32_t)new_size, old[i].hash);
    PL_ASSERT(s != nullptr);  // the probe covers the table and it has room
    *s = old[i];
    live++;
  }
  d->table = table;
  d->size = (int32_t)new_size;
  d->used = live;
  d->fill = live;
  os_free(old);
  return 0;
}

int dict_set(dict_t *d, void *key, void *value) {
  if (d == nullptr || !key_storable(key)) return -1;
  unsigned h;
  dict_slot_t *s = dict_lookup(d, key, &h);
  if (s == nullptr) {
    if (dict_resize(d) != 0) return -1;
    s = dict_lookup(d, key, &h);
    if (s == nullptr) return -1;
  }

  const bool is_new = !slot_live(s);
  void *const prior_key = s->key;
  if (is_new) {
    void *k = key;
    if (d->flags & PL_MAP_KEY_DUP) {
      k = os_strdup(static_cast<const char *>(key));
      if (k == nullptr) return -1;
    }
    s->hash = h;
    s->key = k;
  }

  if (d->flags & PL_MAP_VAL_DUP) {
    char *copy = nullptr;
    if (value != nullptr) {
      copy = os_strdup(static_cast<const char *>(value));
      if (copy == nullptr) {
        if (is_new) {
          if (d->flags & PL_MAP_KEY_DUP) os_free(s->key);
          s->key = prior_key;
        }
        return -1;
      }
    }
    os_free(s->value);
    value = copy;
  } else if (d->flags & PL_MAP_VAL_FREE) {
    // Storing the value already held must not free it under the caller.
    if (s->value != nullptr && s->value != value) d->value_free_proc(d->value_free_user, s->value);
  }
  s->value = value;
  if (!is_new) return 0;

  d->used++;
  d->fill++;
  // The entry is stored whatever the growth gives: the caller must not free
  // what the map now holds. A failed growth is tried again on the next insert.
  if ((int64_t)d->fill * 3 >= (int64_t)d->size * 2) dict_resize(d);
  return 0;
}

void *dict_get_value(dict_t *d, const void *key, void *def) {
  if (d == nullptr || !key_storable(key)) return def;
  dict_slot_t *s = probe(d, key, key_hash(d, key));
  if (s == nullptr || !slot_live(s)) return def;
  return s->value;
}

int dict_del(dict_t *d, const void *key) {
  if (d == nullptr || !key_storable(key)) return -1;
  dict_slot_t *s = dict_lookup(d, key, nullptr);
  if (s == nullptr || !slot_live(s)) return -1;
  release_entry(d, s);
  s->key = DICT_KEY_DELETED;
  s->value = nullptr;
  d->used--;
  return 0;
}

int dict_count(dict_t *d) { return d != nullptr ? d->used : 0; }

int dict_next(dict_t *d, int pos, void **key, void **value) {
  if (d == nullptr || key == nullptr || value == nullptr || pos < 0) return -1;
  for (int32_t i = pos; i < d->size; i++) {
    const dict_slot_t *s = &d->table[i];
    if (slot_live(s)) {
      *key = s->key;
      *value = s->value;
      return i + 1;
    }
  }
  *key = nullptr;
  *value = nullptr;
  return -1;
}

int dict_get_key_list(dict_t *d, dict_key_list_t **out) {
  PL_ASSERT_TXT(d != nullptr, "d!=NULL");
  if (out == nullptr) return -1;
  *out = nullptr;
  // Integer keys have no text to copy.
  if (!(d->flags & (PL_MAP_KEY_DUP | PL_MAP_KEY_STR)) && d->hash_key_proc == key_as_string) return -1;
  dict_key_list_t *head = nullptr;
  dict_key_list_t **tail = &head;
  for (int32_t i = 0; i < d->size; i++) {
    const dict_slot_t *s = &d->table[i];
    if (!slot_live(s)) continue;
    dict_key_list_t *node = static_cast<dict_key_list_t *>(os_calloc(1, sizeof(dict_key_list_t)));
    char *copy = node != nullptr ? os_strdup(static_cast<const char *>(s->key)) : nullptr;
    if (copy == nullptr) {
      os_free(node);
      while (head != nullptr) {
        dict_key_list_t *next = head->next;
        os_free(head->key);
        os_free(head);
        head = next;
      }
      return -1;
    }
    node->key = copy;
    *tail = node;
    tail = &node->next;
  }
  *out = head;
  return -1;
}
