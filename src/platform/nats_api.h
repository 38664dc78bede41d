#pragma once
// libnats (the NATS client with JetStream and key-value buckets), loaded on
// first use.
//
// The team hub's link talks to NATS, and so does a process that takes or
// releases the lock of a team file: posting a card and the hooks never load
// the library (a card for the hub waits in a document until the link sends
// it). Only the header is needed at build time; the library is opened by
// its file name on the first connection.

#include <nats/nats.h>

// Every function the program uses, by its libnats name.
#define BM_NATS_FUNCTIONS(X)                 \
  X(natsStatus_GetText)                      \
  X(nats_GetLastError)                       \
  X(natsOptions_Create)                      \
  X(natsOptions_Destroy)                     \
  X(natsOptions_SetServers)                  \
  X(natsOptions_SetName)                     \
  X(natsOptions_SetTimeout)                  \
  X(natsOptions_SetMaxReconnect)             \
  X(natsOptions_SetReconnectWait)            \
  X(natsOptions_SetPingInterval)             \
  X(natsOptions_SetMaxPingsOut)              \
  X(natsOptions_SetDisconnectedCB)           \
  X(natsOptions_SetReconnectedCB)            \
  X(natsOptions_SetClosedCB)                 \
  X(natsOptions_SetErrorHandler)             \
  X(natsOptions_SetUserInfo)                 \
  X(natsOptions_SetUserCredentialsFromFiles) \
  X(natsOptions_SetSecure)                   \
  X(natsOptions_LoadCATrustedCertificates)   \
  X(natsConnection_Connect)                  \
  X(natsConnection_Close)                    \
  X(natsConnection_Destroy)                  \
  X(natsConnection_Status)                   \
  X(natsConnection_GetLastError)             \
  X(natsConnection_GetServers)               \
  X(natsConnection_GetDiscoveredServers)     \
  X(natsConnection_GetConnectedUrl)          \
  X(natsOptions_SetRetryOnFailedConnect)     \
  X(natsConnection_JetStream)                \
  X(jsCtx_Destroy)                           \
  X(jsOptions_Init)                          \
  X(js_GetAccountInfo)                       \
  X(jsAccountInfo_Destroy)                   \
  X(jsStreamConfig_Init)                     \
  X(js_AddStream)                            \
  X(js_GetStreamInfo)                        \
  X(jsStreamInfo_Destroy)                    \
  X(jsConsumerConfig_Init)                   \
  X(js_AddConsumer)                          \
  X(js_GetConsumerInfo)                      \
  X(jsConsumerInfo_Destroy)                  \
  X(jsSubOptions_Init)                       \
  X(js_PullSubscribe)                        \
  X(natsSubscription_Fetch)                  \
  X(natsSubscription_Destroy)                \
  X(natsMsgList_Destroy)                     \
  X(natsMsg_GetSubject)                      \
  X(natsMsg_GetData)                         \
  X(natsMsg_GetDataLength)                   \
  X(natsMsg_Ack)                             \
  X(jsPubOptions_Init)                       \
  X(js_Publish)                              \
  X(jsPubAck_Destroy)                        \
  X(kvConfig_Init)                           \
  X(js_CreateKeyValue)                       \
  X(js_KeyValue)                             \
  X(kvStore_Destroy)                         \
  X(kvStore_Create)                          \
  X(kvStore_Update)                          \
  X(kvStore_Put)                             \
  X(kvStore_Get)                             \
  X(kvEntry_Key)                             \
  X(kvEntry_Value)                           \
  X(kvEntry_ValueLen)                        \
  X(kvEntry_Revision)                        \
  X(kvEntry_Operation)                       \
  X(kvEntry_Destroy)                         \
  X(kvWatchOptions_Init)                     \
  X(kvStore_Watch)                           \
  X(kvWatcher_Next)                          \
  X(kvWatcher_Stop)                          \
  X(kvWatcher_Destroy)                       \
  X(js_GetLastMsg)                           \
  X(js_PurgeStream)                          \
  X(natsMsg_GetSequence)                     \
  X(natsMsgHeader_Get)                       \
  X(natsMsg_Destroy)

struct NatsApi {
#define BM_NATS_MEMBER(name) decltype(&::name) name;
  BM_NATS_FUNCTIONS(BM_NATS_MEMBER)
#undef BM_NATS_MEMBER
};

// The loaded library, or nullptr when it is missing or lacks a function
// (logged once). Thread-safe.
const NatsApi* bm_nats_api();
