// The entry dictionary of ini files: parallel slot arrays kept in insertion
// order, searched linearly with the stored hash compared first.
#include <stdint.h>
#include <string.h>

#include "libconf/conf_log.h"
#include "libconf/ini/ini.h"
#include "libpal/env/pl_alloc.h"

namespace {

// Largest slot count whose four arrays still fit a 32-bit allocation size.
constexpr int32_t kMaxSize = 0x4000000;

// Tests whether key is a value entry of sec. The TAB check keeps longer names apart: for "net",
// "net<TAB>ip" matches and "network<TAB>ip" does not. Reading key[sec_len] stays in bounds because
// equal prefixes mean key has at least sec_len characters. An empty sec matches keys that start
// with the TAB.
bool starts_with_sec(const char *key, const char *sec, size_t sec_len) {
  return strncmp(key, sec, sec_len) == 0 && key[sec_len] == '\t';
}

// Grows every array to twice the size; nothing changes when one allocation fails.
int dictionary_grow(ini_dict_t *d) {
  if (d->size >= kMaxSize) return -1;
  unsigned new_size = (unsigned)d->size * 2;
  char **val = static_cast<char **>(os_calloc(new_size, sizeof(char *)));
  char **key = static_cast<char **>(os_calloc(new_size, sizeof(char *)));
  char **comment = static_cast<char **>(os_calloc(new_size, sizeof(char *)));
  uint32_t *hash = static_cast<uint32_t *>(os_calloc(new_size, sizeof(uint32_t)));
  // All four arrays are obtained before d is touched, so a failure only has to release the new
  // ones.
  if (val == NULL || key == NULL || comment == NULL || hash == NULL) {
    os_free(val);
    os_free(key);
    os_free(comment);
    os_free(hash);
    return -1;
  }
  size_t n = (size_t)d->size;
  memcpy(val, d->val, n * sizeof(char *));
  memcpy(key, d->key, n * sizeof(char *));
  memcpy(comment, d->comment, n * sizeof(char *));
  memcpy(hash, d->hash, n * sizeof(uint32_t));
  // Only the old arrays are freed; the strings now belong to the new ones. Entries keep their slot
  // numbers, and with them their order, while the added upper half is zeroed and so counts as
  // free.
  os_free(d->val);
  os_free(d->key);
  os_free(d->comment);
  os_free(d->hash);
  d->val = val;
  d->key = key;
  d->comment = comment;
  d->hash = hash;
  d->size = (int32_t)new_size;
  return 0;
}

// Empties the slot without moving later entries, so callers can go on looping by index. After a
// deletion n is a count, no longer the end of the used slots, which is why searches run to size.
void free_slot(ini_dict_t *d, int i) {
  os_free(d->key[i]);
  os_free(d->val[i]);
  os_free(d->comment[i]);
  d->key[i] = NULL;
  d->val[i] = NULL;
  d->comment[i] = NULL;
  d->hash[i] = 0;
  d->n--;
}

}  // namespace

uint32_t dictionary_hash(const char *key) {
  uint32_t h = 0;
  for (const char *p = key; *p != '\0'; ++p) {
    // The int8_t cast gives the same hash whether the platform's char is signed or not: byte 0xE9
    // is added as 0xFFFFFFE9. Sums wrap at 32 bits. Key "a" leaves the loop as 0x18270 and returns
    // 0xca2e9442.
    h += (uint32_t)(int32_t)(int8_t)*p;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  h += h << 15;
  return h;
}

ini_dict_t *dictionary_create(int size) {
  if (size < INI_DICT_MIN_SIZE) size = INI_DICT_MIN_SIZE;
  if (size > kMaxSize) return NULL;
  ini_dict_t *d = static_cast<ini_dict_t *>(os_malloc0(sizeof(ini_dict_t)));
  if (d == NULL) return NULL;
  d->size = size;
  d->val = static_cast<char **>(os_calloc((unsigned)size, sizeof(char *)));
  d->key = static_cast<char **>(os_calloc((unsigned)size, sizeof(char *)));
  d->comment = static_cast<char **>(os_calloc((unsigned)size, sizeof(char *)));
  d->hash = static_cast<uint32_t *>(os_calloc((unsigned)size, sizeof(uint32_t)));
  if (d->val == NULL || d->key == NULL || d->comment == NULL || d->hash == NULL) {
    // The struct starts zeroed, so dictionary_free can release whichever arrays were obtained and
    // skip the rest.
    dictionary_free(d);
    return NULL;
  }
  return d;
}

void dictionary_free(ini_dict_t *d) {
  if (d == NULL) return;
  // Tolerates a half-built dictionary, where size is already set but some of the arrays may be
  // NULL.
  for (int i = 0; i < d->size && d->key != NULL; ++i) {
    os_free(d->key[i]);
    if (d->val != NULL) os_free(d->val[i]);
    if (d->comment != NULL) os_free(d->comment[i]);
  }
  os_free(d->val);
  os_free(d->key);
  os_free(d->comment);
  os_free(d->hash);
  os_free(d->tail_comment);
  os_free(d);
}

int dictionary_find(const ini_dict_t *d, const char *key) {
  if (d == NULL || key == NULL) return -1;
  uint32_t h = dictionary_hash(key);
  for (int i = 0; i < d->size; ++i) {
    // The NULL test comes first because free slots have no string to compare. The hash rules out
    // most other keys cheaply, and strcmp settles collisions.
    if (d->key[i] != NULL && d->hash[i] == h && strcmp(d->key[i], key) == 0) return i;
  }
  return -1;
}

const char *dictionary_get_value(const ini_dict_t *d, const char *key, const char *def) {
  int i = dictionary_find(d, key);
  return i < 0 ? def : d->val[i];
}

const char *dictionary_get_comment(const ini_dict_t *d, const char *key) {
  int i = dictionary_find(d, key);
  return i < 0 ? NULL : d->comment[i];
}

int dictionary_set_comment(ini_dict_t *d, const char *key, const char *value, const char *comment) {
  if (d == NULL || key == NULL) return -1;
  char *val_copy = NULL;
  // Copied before the old value is freed, so value may point at the text being replaced, and
  // running out of memory leaves the entry intact.
  if (value != NULL && (val_copy = os_strdup(value)) == NULL) return -1;
  int i = dictionary_find(d, key);
  if (i >= 0) {
    // An existing key keeps its slot and comment; the comment argument is not used on this path.
    os_free(d->val[i]);
    d->val[i] = val_copy;
    return 0;
  }
  char *key_copy = os_strdup(key);
  char *comment_copy = comment != NULL ? os_strdup(comment) : NULL;
  // Growing is tested last, after the copies have succeeded, since nothing that follows it can
  // fail. It also guarantees n < size, so the slot search starts in bounds and finds a free slot.
  if (key_copy == NULL || (comment != NULL && comment_copy == NULL) ||
      (d->n >= d->size && dictionary_grow(d) != 0)) {
    os_free(val_copy);
    os_free(key_copy);
    os_free(comment_copy);
    return -1;
  }
  // Slots below n may be free after deletions, but insertion order is kept
  // by trying n first.
  int slot = d->n;
  while (d->key[slot] != NULL) slot = (slot + 1) % d->size;
  // The entry takes over the copies. Example: with slots 0 to 9 used and slot 2 deleted, n is 9;
  // slot 9 is occupied, so the new entry lands in slot 10 and still follows the older ones.
  d->key[slot] = key_copy;
  d->val[slot] = val_copy;
  d->comment[slot] = comment_copy;
  d->hash[slot] = dictionary_hash(key);
  d->n++;
  return 0;
}

int dictionary_set_value(ini_dict_t *d, const char *key, const char *value) {
  return dictionary_set_comment(d, key, value, NULL);
}

int dictionary_del_key(ini_dict_t *d, const char *key) {
  int i = dictionary_find(d, key);
  if (i < 0) return -1;
  free_slot(d, i);
  return 0;
}

int dictionary_del_sec(ini_dict_t *d, const char *sec) {
  if (d == NULL || sec == NULL) return -2;
  size_t sec_len = strlen(sec);
  int removed = 0;
  for (int i = 0; i < d->size; ++i) {
    const char *k = d->key[i];
    // Removes the section's own entry as well as its values. For "net" that is "net" and
    // "net<TAB>ip", but not "network".
    if (k != NULL && (strcmp(k, sec) == 0 || starts_with_sec(k, sec, sec_len))) {
      free_slot(d, i);
      ++removed;
    }
  }
  return removed > 0 ? 0 : -2;
}

int dictionary_secrename(ini_dict_t *d, const char *old_sec, const char *new_sec) {
  if (d == NULL || old_sec == NULL || new_sec == NULL) return -2;
  // Checked before anything changes. Renaming an existing section to its own name is refused here
  // too.
  if (dictionary_find(d, new_sec) >= 0) {
    CONF_LOG(LOG2_ERR, "nsec=%s exist error\n", new_sec);
    return -1;
  }
  size_t old_len = strlen(old_sec);
  size_t new_len = strlen(new_sec);
  int renamed = 0;
  for (int i = 0; i < d->size; ++i) {
    const char *k = d->key[i];
    if (k == NULL || !(strcmp(k, old_sec) == 0 || starts_with_sec(k, old_sec, old_len))) continue;
    // Built to its full length: a cut key would land in another section.
    size_t rest = strlen(k + old_len);
    char *nk = static_cast<char *>(os_malloc((unsigned)(new_len + rest + 1)));
    if (nk == NULL) return -1;
    memcpy(nk, new_sec, new_len);
    memcpy(nk + new_len, k + old_len, rest + 1);
    // k points at this string, so it can be freed only after its tail has been copied.
    os_free(d->key[i]);
    d->key[i] = nk;
    // dictionary_find compares hashes first, so an entry left with its old hash could not be found
    // under the new name.
    d->hash[i] = dictionary_hash(nk);
    ++renamed;
  }
  return renamed > 0 ? 0 : -2;
}

int dictionary_set_tail_comment(ini_dict_t *d, const char *text) {
  if (d == NULL) return -1;
  char *copy = NULL;
  if (text != NULL && (copy = os_strdup(text)) == NULL) return -1;
  // Freed after copying, so text may be the current tail comment, and a failed copy keeps the old
  // one.
  os_free(d->tail_comment);
  d->tail_comment = copy;
  return 0;
}

void dictionary_print(const ini_dict_t *d, FILE *out) {
  if (d == NULL || out == NULL) return;
  if (d->n <= 0) {
    fprintf(out, "empty dictionary\n");
    return;
  }
  // Runs over all slots and skips free ones, because deletions can leave entries beyond n.
  for (int i = 0; i < d->size; ++i) {
    if (d->key[i] != NULL) fprintf(out, "%20s\t[%s]\n", d->key[i], d->val[i] ? d->val[i] : "UNDEF");
  }
}
