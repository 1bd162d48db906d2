// The status codes: name, value and message of each. Code and tests write a
// status code by its name, never as a bare number. The message table of
// verr.cpp is built from this list, so a name and its row cannot disagree.
#pragma once

// X(name, value, message) for every code, in the message table's order.
#define VERR_CODE_LIST(X) \
  X(VERR_OK, 0, "Success.") \
  X(VERR_GENERAL, -1, "General failure - DON'T USE THIS!!!.") \
  X(VERR_INVALID_PARAM, -2, "Invalid parameter.") \
  X(VERR_INVALID_FUNCTION, -3, "Invalid function.") \
  X(VERR_INVALID_HANDLE, -4, "Invalid handle.") \
  X(VERR_INVALID_STATE, -5, "Invalid state for the request.") \
  X(VERR_INVALID_MEMORY_ADDRESS, -6, "Invalid memory address.") \
  X(VERR_BUFFER_TOO_SMALL, -7, "The buffer is too small.") \
  X(VERR_NO_MEMORY, -8, "Memory allocation failed.") \
  X(VERR_INVALID_DATA, -9, "Invalid data.") \
  X(VERR_PERMISSION_DENIED, -10, "Permission denied.") \
  X(VERR_NOT_INITIALIZED, -11, "The object is not initialized.") \
  X(VERR_NOT_IMPLEMENTED, -12, "The request function is not implemented.") \
  X(VERR_INVALID_FORMAT, -13, "Invalid format.") \
  X(VERR_ABORTED, -14, "The request was aborted.") \
  X(VERR_NO_MORE_ITEMS, -18, "No more items.") \
  X(VERR_NOT_FOUND, -19, "The item was not found.") \
  X(VERR_INVALID_SIZE, -20, "Invalid size.") \
  X(VERR_INVALID_NAME, -21, "Invalid name.") \
  X(VERR_INVALID_FLAGS, -22, "Invalid flags.") \
  X(VERR_INVALID_TYPE, -23, "Invalid type.") \
  X(VERR_INVALID_VERSION, -24, "Invalid version.") \
  X(VERR_INVALID_OFFSET, -26, "Invalid offset.") \
  X(VERR_INVALID_LENGTH, -27, "Invalid length.") \
  X(VERR_INVALID_INDEX, -28, "Invalid index.") \
  X(VERR_INVALID_CHARACTER, -29, "Invalid character.") \
  X(VERR_INVALID_NUMBER, -30, "Invalid number.") \
  X(VERR_INVALID_ADDRESS, -31, "Invalid address.") \
  X(VERR_INVALID_CONFIGURATION, -32, "Invalid configuration.") \
  X(VERR_INVALID_COMMAND, -33, "Invalid command.") \
  X(VERR_INVALID_OPTION, -34, "Invalid option.") \
  X(VERR_INVALID_CHECKSUM, -35, "Invalid checksum.") \
  X(VERR_INVALID_IOCTL, -36, "Inappropriate control request for the device.") \
  X(VERR_NOT_SUPPORTED, -37, "Not supported.") \
  X(VERR_ACCESS_DENIED, -38, "Access denied.") \
  X(VERR_INTERRUPTED, -39, "The operation was interrupted.") \
  X(VERR_TIMEOUT, -40, "Timeout.") \
  X(VERR_BUFFER_OVERFLOW, -41, "Buffer overflow.") \
  X(VERR_TOO_BIG, -42, "Argument list or value too large.") \
  X(VERR_BUFFER_UNDERFLOW, -43, "Buffer underflow.") \
  X(VERR_OUT_OF_RANGE, -44, "Value out of range.") \
  X(VERR_IN_USE, -45, "The resource is in use.") \
  X(VERR_ALREADY_OPEN, -46, "The object is already open.") \
  X(VERR_NOT_OPEN, -47, "The object is not open.") \
  X(VERR_CLOSED, -48, "The object is closed.") \
  X(VERR_ALREADY_INITIALIZED, -49, "The object is already initialized.") \
  X(VERR_NO_SUCH_PROCESS, -50, "No such process.") \
  X(VERR_PROCESS_EXITED, -51, "The process has exited.") \
  X(VERR_RETRY, -52, "Retry the operation.") \
  X(VERR_WOULD_BLOCK, -53, "The operation would block.") \
  X(VERR_IN_PROGRESS, -54, "The operation is in progress.") \
  X(VERR_OPERATION_ALREADY_DONE, -55, "The operation is already done.") \
  X(VERR_TOO_MANY_ITEMS, -56, "Too many items.") \
  X(VERR_TOO_MANY_REQUESTS, -57, "Too many requests.") \
  X(VERR_ILLEGAL_BYTE_SEQUENCE, -58, "Illegal byte sequence.") \
  X(VERR_CHARSET_CONVERSION_FAILED, -59, "Character set conversion failed.") \
  X(VERR_INVALID_SIGNATURE, -60, "Invalid signature.") \
  X(VERR_INVALID_KEY, -61, "Invalid key.") \
  X(VERR_INVALID_PASSWORD, -62, "Invalid password.") \
  X(VERR_INVALID_USER_NAME, -63, "Invalid user name.") \
  X(VERR_AUTHENTICATION_FAILED, -64, "Authentication failed.") \
  X(VERR_NOT_LICENSED, -65, "Not licensed.") \
  X(VERR_EXPIRED, -66, "The object has expired.") \
  X(VERR_QUOTA_EXCEEDED, -67, "Quota exceeded.") \
  X(VERR_LIMIT_REACHED, -68, "A limit was reached.") \
  X(VERR_REJECTED, -69, "The request was rejected.") \
  X(VERR_CANCELLED, -70, "The operation was cancelled.") \
  X(VERR_CORRUPT, -71, "The data is corrupt.") \
  X(VERR_UNEXPECTED_DATA, -72, "Unexpected data.") \
  X(VERR_UNEXPECTED_END, -73, "Unexpected end of data.") \
  X(VERR_PARSE_ERROR, -74, "Parse error.") \
  X(VERR_SYNTAX_ERROR, -75, "Syntax error.") \
  X(VERR_ENCODING_FAILED, -76, "Encoding failed.") \
  X(VERR_DECODING_FAILED, -77, "Decoding failed.") \
  X(VERR_COMPRESSION_FAILED, -78, "Compression failed.") \
  X(VERR_DECOMPRESSION_FAILED, -79, "Decompression failed.") \
  X(VERR_ENCRYPTION_FAILED, -80, "Encryption failed.") \
  X(VERR_DECRYPTION_FAILED, -81, "Decryption failed.") \
  X(VERR_HASH_MISMATCH, -82, "Hash mismatch.") \
  X(VERR_VERSION_MISMATCH, -83, "Version mismatch.") \
  X(VERR_SIZE_MISMATCH, -84, "Size mismatch.") \
  X(VERR_TYPE_MISMATCH, -85, "Type mismatch.") \
  X(VERR_NOT_READY, -86, "Not ready.") \
  X(VERR_NOT_ENOUGH_DATA, -87, "Not enough data.") \
  X(VERR_CONTAINER_EMPTY, -88, "The container is empty.") \
  X(VERR_CONTAINER_FULL, -89, "The container is full.") \
  X(VERR_RESOURCES_EXHAUSTED, -90, "Resources are exhausted.") \
  X(VERR_RESOURCE_UNAVAILABLE, -91, "The resource is unavailable.") \
  X(VERR_SERVICE_UNAVAILABLE, -92, "The service is unavailable.") \
  X(VERR_SERVICE_STOPPING, -93, "The service is stopping.") \
  X(VERR_CONSISTENCY, -95, "Internal consistency check failed.") \
  X(VERR_UNEXPECTED_RESULT, -96, "Unexpected result.") \
  X(VERR_UNKNOWN_ERROR, -97, "Unknown error.") \
  X(VERR_INVALID_OPERATION, -98, "Not a valid operation for this object.") \
  X(VERR_NOT_ALLOWED_IN_MODE, -99, "The operation is not allowed in the current mode.") \
  X(VERR_INVALID_FILE, -100, "Invalid file.") \
  X(VERR_INVALID_FILE_NAME, -101, "Invalid file name.") \
  X(VERR_FILE_NOT_FOUND, -102, "File not found.") \
  X(VERR_PATH_NOT_FOUND, -103, "Path not found.") \
  X(VERR_INVALID_PATH, -104, "Invalid path.") \
  X(VERR_EXISTS, -105, "The object in question already exists.") \
  X(VERR_TOO_MANY_OPEN_FILES, -106, "Too many open files.") \
  X(VERR_OPEN_FILE_FAILED, -107, "Open file failed.") \
  X(VERR_INVALID_FILE_ACCESS_MODE, -108, "Invalid file access mode.") \
  X(VERR_ILLEGAL_SEEK, -109, "Illegal seek.") \
  X(VERR_EOF, -110, "Reached the end of the file.") \
  X(VERR_READ_FILE_FAILED, -111, "Read file failed.") \
  X(VERR_WRITE_FILE_FAILED, -112, "Write file failed.") \
  X(VERR_READ_ONLY_FS, -113, "Read-only file system.") \
  X(VERR_TEXT_FILE_BUSY, -114, "Text file busy.") \
  X(VERR_NO_LOCKS_AVAILABLE, -115, "No locks available.") \
  X(VERR_FILE_LOCKED, -116, "The file is locked.") \
  X(VERR_LOCK_VIOLATION, -117, "Lock violation.") \
  X(VERR_SHARING_VIOLATION, -118, "Sharing violation.") \
  X(VERR_NOT_SAME_DEVICE, -119, "Not the same device.") \
  X(VERR_NAME_TOO_LONG, -120, "File name too long.") \
  X(VERR_NO_MEDIUM_FOUND, -121, "No medium found.") \
  X(VERR_WRONG_MEDIUM_TYPE, -122, "Wrong medium type.") \
  X(VERR_INVALID_DRIVE, -123, "Invalid drive.") \
  X(VERR_CANNOT_REMOVE_CWD, -124, "Cannot remove the current directory.") \
  X(VERR_DIRECTORY_NOT_EMPTY, -125, "Directory not empty.") \
  X(VERR_NOT_DIRECTORY, -126, "Not a directory.") \
  X(VERR_IS_DIRECTORY, -127, "Is a directory.") \
  X(VERR_FILE_TOO_LARGE, -128, "File too large.") \
  X(VERR_SEEK_FILE_FAILED, -129, "Seek file failed.") \
  X(VERR_CLOSE_FILE_FAILED, -130, "Close file failed.") \
  X(VERR_FLUSH_FILE_FAILED, -131, "Flush file failed.") \
  X(VERR_TRUNCATE_FILE_FAILED, -132, "Truncate file failed.") \
  X(VERR_DELETE_FILE_FAILED, -133, "Delete file failed.") \
  X(VERR_RENAME_FILE_FAILED, -134, "Rename file failed.") \
  X(VERR_COPY_FILE_FAILED, -135, "Copy file failed.") \
  X(VERR_CREATE_DIRECTORY_FAILED, -136, "Create directory failed.") \
  X(VERR_REMOVE_DIRECTORY_FAILED, -137, "Remove directory failed.") \
  X(VERR_DEVICE_OR_RESOURCE_BUSY, -138, "Device or resource busy.") \
  X(VERR_INVALID_FILE_HANDLE, -139, "Invalid file handle.") \
  X(VERR_INVALID_FILE_TYPE, -140, "Invalid file type.") \
  X(VERR_INVALID_FILE_ATTRIBUTES, -141, "Invalid file attributes.") \
  X(VERR_SET_FILE_ATTRIBUTES_FAILED, -142, "Set file attributes failed.") \
  X(VERR_GET_FILE_ATTRIBUTES_FAILED, -143, "Get file attributes failed.") \
  X(VERR_SET_FILE_TIME_FAILED, -144, "Set file time failed.") \
  X(VERR_INVALID_FILE_SYSTEM, -145, "Invalid file system.") \
  X(VERR_FILE_SYSTEM_NOT_SUPPORTED, -146, "File system not supported.") \
  X(VERR_MOUNT_FAILED, -147, "Mount failed.") \
  X(VERR_UNMOUNT_FAILED, -148, "Unmount failed.") \
  X(VERR_FILE_CHANGED, -149, "The file was changed while in use.") \
  X(VERR_FILE_DAMAGED, -150, "The file is damaged.") \
  X(VERR_FILE_EMPTY, -151, "The file is empty.") \
  X(VERR_DISK_FULL, -152, "Disk is full.") \
  X(VERR_DISK_ERROR, -153, "Disk error.") \
  X(VERR_NOT_REGULAR_FILE, -154, "Not a regular file.") \
  X(VERR_INVALID_LINK, -155, "Invalid link.") \
  X(VERR_LINK_LOOP, -156, "Too many levels of symbolic links.") \
  X(VERR_SPARSE_NOT_SUPPORTED, -157, "Sparse files are not supported.") \
  X(VERR_XATTR_NOT_SUPPORTED, -158, "Extended attributes are not supported.") \
  X(VERR_STREAM_NOT_FOUND, -159, "The stream was not found.") \
  X(VERR_OPEN_DIR, -200, "Open directory failed.") \
  X(VERR_READ_DIR, -201, "Read directory failed.") \
  X(VERR_NO_MORE_DIR_ENTRIES, -202, "No more directory entries.") \
  X(VERR_DIR_ENTRY_EXTRA, 203, "The extra data of the directory entry could not be fetched.") \
  X(VERR_INTERNAL_ERROR, -225, "Internal error.") \
  X(VERR_INTERNAL_ASSERT, -226, "Internal assertion failed.") \
  X(VERR_INVALID_INTERNAL_STATE, -227, "Invalid internal state.") \
  X(VERR_INTERNAL_BUFFER_OVERFLOW, -228, "Internal buffer overflow.") \
  X(VERR_REFERENCE_COUNT_ERROR, -229, "Reference count error.") \
  X(VERR_INTERNAL_TABLE1, -230, "Internal table error.") \
  X(VERR_INTERNAL_TABLE2, -231, "Internal table error.") \
  X(VERR_INTERNAL_TABLE3, -232, "Internal table error.") \
  X(VERR_INTERNAL_LIST_CORRUPT, -233, "Internal list is corrupt.") \
  X(VERR_UNEXPECTED_INTERNAL_CALL, -234, "Unexpected internal call.") \
  X(VERR_IO, -250, "Input/output error.") \
  X(VERR_DEVICE_NOT_READY, -251, "Device not ready.") \
  X(VERR_DEVICE_NOT_FOUND, -252, "Device not found.") \
  X(VERR_DEVICE_READ_FAILED, -253, "Device read failed.") \
  X(VERR_DEVICE_WRITE_FAILED, -254, "Device write failed.") \
  X(VERR_DEVICE_CONTROL_FAILED, -255, "Device control request failed.") \
  X(VERR_DEVICE_BUSY, -256, "Device is busy.") \
  X(VERR_DEVICE_REMOVED, -257, "Device was removed.") \
  X(VERR_NO_SUCH_DEVICE_OR_ADDRESS, -258, "No such device or address.") \
  X(VERR_PIPE_ERROR, -300, "Pipe error.") \
  X(VERR_BROKEN_PIPE, -301, "Broken pipe.") \
  X(VERR_CREATE_PIPE_FAILED, -302, "Create pipe failed.") \
  X(VERR_PIPE_CLOSED, -303, "The pipe is closed.") \
  X(VERR_NO_DATA_AVAILABLE, -304, "No data available.") \
  X(VERR_PIPE_FULL, -305, "The pipe is full.") \
  X(VERR_PIPE_BEING_CLOSED, -306, "The pipe is being closed.") \
  X(VERR_PIPE_NO_PROCESS, -307, "No process is on the other end of the pipe.") \
  X(VERR_INVALID_PIPE_STATE, -308, "Invalid pipe state.") \
  X(VERR_SEMAPHORE_ERROR, -350, "Semaphore error.") \
  X(VERR_CREATE_SEMAPHORE_FAILED, -351, "Create semaphore failed.") \
  X(VERR_SEMAPHORE_WAIT_TIMED_OUT, -352, "Semaphore wait timed out.") \
  X(VERR_TOO_MANY_SEMAPHORE_POSTS, -353, "Too many semaphore posts.") \
  X(VERR_INVALID_SEMAPHORE, -354, "Invalid semaphore.") \
  X(VERR_MUTEX_ERROR, -355, "Mutex error.") \
  X(VERR_CREATE_MUTEX_FAILED, -356, "Create mutex failed.") \
  X(VERR_INVALID_MUTEX, -357, "Invalid mutex.") \
  X(VERR_MUTEX_NOT_OWNED, -358, "The mutex is not owned by the caller.") \
  X(VERR_MUTEX_ABANDONED, -359, "The mutex was abandoned.") \
  X(VERR_LOCK_FAILED, -360, "Lock failed.") \
  X(VERR_UNLOCK_FAILED, -361, "Unlock failed.") \
  X(VERR_LOCK_WAIT_TIMED_OUT, -362, "Lock wait timed out.") \
  X(VERR_LOCK_HELD_ELSEWHERE, -363, "The lock is held by another owner.") \
  X(VERR_LOCK_NOT_HELD, -364, "The lock is not held.") \
  X(VERR_DEADLOCK_AVOIDED, -365, "Resource deadlock avoided.") \
  X(VERR_TOO_MANY_RECURSIVE_LOCKS, -366, "Too many recursive locks.") \
  X(VERR_CREATE_EVENT_FAILED, -367, "Create event failed.") \
  X(VERR_INVALID_EVENT, -368, "Invalid event.") \
  X(VERR_EVENT_WAIT_FAILED, -369, "Event wait failed.") \
  X(VERR_CREATE_THREAD_FAILED, -370, "Create thread failed.") \
  X(VERR_INVALID_THREAD, -371, "Invalid thread.") \
  X(VERR_THREAD_JOIN_FAILED, -372, "Thread join failed.") \
  X(VERR_THREAD_NOT_RUNNING, -373, "The thread is not running.") \
  X(VERR_TOO_MANY_THREADS, -374, "Too many threads.") \
  X(VERR_CONDITION_VARIABLE_ERROR, -375, "Condition variable error.") \
  X(VERR_READ_WRITE_LOCK_ERROR, -376, "Read-write lock error.") \
  X(VERR_SPIN_LOCK_ERROR, -377, "Spin lock error.") \
  X(VERR_NET_UNKNOWN, -400, "Unresolved (unknown) network error.") \
  X(VERR_NETWORK_NOT_INITIALIZED, -401, "The network is not initialized.") \
  X(VERR_HOST_NOT_FOUND, -402, "Host not found.") \
  X(VERR_NAME_RESOLUTION_TEMPORARY, -403, "Name resolution failed temporarily.") \
  X(VERR_INVALID_NETWORK_ADDRESS, -404, "Invalid network address.") \
  X(VERR_NOT_ON_NETWORK, -405, "Machine is not on the network.") \
  X(VERR_NAME_NOT_UNIQUE, -406, "Name not unique on network.") \
  X(VERR_NOW_IN_PROGRESS, -436, "Operation now in progress.") \
  X(VERR_ALREADY_IN_PROGRESS, -437, "Operation already in progress.") \
  X(VERR_NOT_SOCKET, -438, "Socket operation on non-socket.") \
  X(VERR_DEST_ADDR_REQUIRED, -439, "Destination address required.") \
  X(VERR_MESSAGE_TOO_LONG, -440, "Message too long.") \
  X(VERR_PROTOCOL_WRONG_TYPE, -441, "Protocol wrong type for socket.") \
  X(VERR_PROTOCOL_NOT_AVAILABLE, -442, "Protocol not available.") \
  X(VERR_PROTOCOL_NOT_SUPPORTED, -443, "Protocol not supported.") \
  X(VERR_SOCKET_TYPE_NOT_SUPPORTED, -444, "Socket type not supported.") \
  X(VERR_SOCKET_OP_NOT_SUPPORTED, -445, "Operation not supported on socket.") \
  X(VERR_PROTOCOL_FAMILY_NOT_SUPPORTED, -446, "Protocol family not supported.") \
  X(VERR_AF_NOT_SUPPORTED, -447, "Address family not supported by protocol.") \
  X(VERR_ADDR_IN_USE, -448, "Address already in use.") \
  X(VERR_ADDR_NOT_AVAIL, -449, "Cannot assign requested address.") \
  X(VERR_NET_DOWN, -450, "Network is down.") \
  X(VERR_NET_UNREACHABLE, -451, "Network is unreachable.") \
  X(VERR_NET_RESET, -452, "Network dropped connection on reset.") \
  X(VERR_CONN_ABORTED, -453, "Software caused connection abort.") \
  X(VERR_CONN_RESET, -454, "Connection reset by peer.") \
  X(VERR_NO_BUFFER_SPACE, -455, "No buffer space available.") \
  X(VERR_ALREADY_CONNECTED, -456, "Socket is already connected.") \
  X(VERR_NOT_CONNECTED, -457, "Socket is not connected.") \
  X(VERR_SHUTDOWN, -458, "Cannot send after socket shutdown.") \
  X(VERR_TOO_MANY_REFS1, -459, "Too many references: cannot splice.") \
  X(VERR_TOO_MANY_REFS2, -460, "Too many references: cannot splice.") \
  X(VERR_CONN_REFUSED, -461, "Connection refused.") \
  X(VERR_HOST_DOWN, -464, "Host is down.") \
  X(VERR_NO_ROUTE, -465, "No route to host.") \
  X(VERR_PROTOCOL, -466, "Protocol error.") \
  X(VERR_TOO_MANY_CONNECTIONS, -467, "Too many network connections.") \
  X(VERR_MODULE_ERROR, -600, "Module error.") \
  X(VERR_EXEC_FORMAT_ERROR, -608, "Exec format error.") \
  X(VERR_LOAD_MODULE_FAILED, -609, "Load module failed.") \
  X(VERR_SYMBOL_NOT_FOUND, -610, "Symbol not found in module.") \
  X(VERR_INVALID_EXECUTABLE, -619, "Invalid executable.") \
  X(VERR_ADMIN_REQUIRED, -901, "Administrator privileges are required.") \
  X(VERR_PRIVILEGE_ELEVATION_FAILED, -902, "Privilege elevation failed.")

// The names and numbers come from the same list as the message table, so a new code needs a row in
// the list and a new count in the static_assert of verr.cpp. A code that should travel as an errno
// value also needs rows in the hand-written tables there. A repeated name fails to compile, but a
// repeated number does not: verr2str would then show the first row's message for both. The fixed
// type int lets a variable of this type hold a value from a gap, such as -15, and the enum is
// unscoped, so codes pass as plain int arguments without a cast.
enum verr_code_e : int {
// Drops the message and keeps name and number: the row of VERR_TIMEOUT expands to "VERR_TIMEOUT =
// (-40),". Each value is written out, so moving a row or leaving a gap, such as the one between
// -14 and -18, does not shift the codes after it. The row macro in verr.cpp ignores the number and
// uses the name, so the message table takes its codes from this enum. The comma after the last row
// is allowed in an enum.
#define VERR_CODE_ENUM_(name, value, msg) name = (value),
  VERR_CODE_LIST(VERR_CODE_ENUM_)
#undef VERR_CODE_ENUM_
};
