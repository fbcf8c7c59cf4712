/* The agent's host interface: the C functions a desktop shell (or any program that
 * dlopens libbkagent.so) uses to start the agent, feed it connections and requests,
 * and stop it. Texts are NUL-terminated UTF-8 owned by the caller; the agent copies
 * what it keeps. Every function but bkagent_start_servers returns promptly and may be
 * called from any thread. */
#ifndef BKAGENT_H
#define BKAGENT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define BKAGENT_API __attribute__((visibility("default")))
#else
#define BKAGENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called once when the agent is ready: a JSON text valid only during the call, and the
 * host context given to bkagent_start_servers. */
typedef void (*bkagent_ready_callback)(const char* json, void* context);

/* Called whenever the agent sends to a host connection: JSON texts come NUL-terminated
 * with length -1, binary data with its byte count. */
typedef void (*bkagent_connection_callback)(uint32_t connection_id, void* context,
                                            const char* data, int32_t length);

/* Flags word bits for bkagent_start_servers. */
#define BKAGENT_FLAG_MULTIMON 0x1u
#define BKAGENT_FLAG_SHELL 0x2u
#define BKAGENT_FLAG_NO_WEBSOCKET 0x100u
#define BKAGENT_FLAG_NO_HTTP 0x200u
#define BKAGENT_FLAG_NO_TCP 0x400u
#define BKAGENT_FLAG_SCAN 0x1000u
#define BKAGENT_FLAG_DISCOVERY_ALT 0x4000u

/* Return codes of bkagent_start_servers besides 0 (the event loop ended normally). */
#define BKAGENT_ERROR_HTTP 1
#define BKAGENT_ERROR_WEBSOCKET 2
#define BKAGENT_ERROR_ALREADY_STARTED 3
/* Another process (another agent) holds the data folder. The ready callback was called
 * with {"response":"init","status":"in use","reason":TEXT,"pid":N} and nothing in the
 * folder was touched. */
#define BKAGENT_ERROR_DATA_IN_USE 4

/* Starts the agent and runs its event loop on the calling thread until bkagent_close or
 * the "shutdown" command. data_path may be NULL for the default data folder. Only one
 * start per process is accepted; a second call returns BKAGENT_ERROR_ALREADY_STARTED. */
BKAGENT_API int32_t bkagent_start_servers(const char* base_dir, uint32_t flags,
                                          const char* package, const char* data_path,
                                          const char* os_version, void* context,
                                          bkagent_ready_callback ready);

/* Closes all heads and the camera device; the event loop keeps running. */
BKAGENT_API void bkagent_stop_servers(void);

/* Closes the heads and ends the event loop; bkagent_start_servers then returns 0. */
BKAGENT_API void bkagent_close(void);

BKAGENT_API uint32_t bkagent_get_num_connections(void);
BKAGENT_API void bkagent_check_devices(void);
BKAGENT_API void bkagent_set_devices(const char* device_list);

/* Registers a host connection; returns its id (0 when the agent has no registry yet). */
BKAGENT_API int32_t bkagent_add_connection(const char* address, void* context,
                                           bkagent_connection_callback callback);
BKAGENT_API void bkagent_remove_connection(uint32_t connection_id);

/* Posts a JSON command text as coming from the given connection. */
BKAGENT_API void bkagent_send_request(uint32_t connection_id, const char* request);

/* Broadcasts a command from the operating system; format is "text", "file" or "json". */
BKAGENT_API void bkagent_external_command(const char* name, const char* format,
                                          const char* param);

/* Stores "savebin:{name}:{payload}" as the binary object called name. */
BKAGENT_API void bkagent_send_binary(uint32_t connection_id, const uint8_t* data,
                                     size_t count);

BKAGENT_API int32_t bkagent_import(void);

/* Registers a local trigger device connection; settings is a JSON text. */
BKAGENT_API int32_t bkagent_add_trigger(const char* settings, void* context,
                                        bkagent_connection_callback callback);
BKAGENT_API void bkagent_remove_trigger(uint32_t connection_id);

#ifdef __cplusplus
}
#endif

#endif /* BKAGENT_H */
