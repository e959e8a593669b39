// libpq, loaded into the process when a PostgreSQL index is first asked for
// (dlopen), so that a process whose stores keep their SQLite index never maps
// it nor the libraries it brings (Kerberos, LDAP, TLS): they were most of a
// run's start. The sources that speak to the server include this header in
// place of <libpq-fe.h> and call libpq's functions by their own names, which
// this header makes calls through the table of the loaded library. Every way
// in to those calls (a connection string checked, a connection opened) loads
// the library first, with LoadLibpq.
#pragma once

#include <libpq-fe.h>

namespace mimeburst {
namespace persist {
namespace pg {

// The functions of libpq that the store calls; every one is looked up at the
// load, so a libpq that lacks one fails then, not in the middle of a save.
#define MIME_PQ_FUNCTIONS(X) \
  X(PQclear)                 \
  X(PQcmdStatus)             \
  X(PQconsumeInput)          \
  X(PQconnectdb)             \
  X(PQconnectdbParams)       \
  X(PQconninfoFree)          \
  X(PQconninfoParse)         \
  X(PQdb)                    \
  X(PQenterPipelineMode)     \
  X(PQerrorMessage)          \
  X(PQexec)                  \
  X(PQexecParams)            \
  X(PQexecPrepared)          \
  X(PQexitPipelineMode)      \
  X(PQfinish)                \
  X(PQfreemem)               \
  X(PQgetResult)             \
  X(PQgetisnull)             \
  X(PQgetlength)             \
  X(PQgetvalue)              \
  X(PQnfields)               \
  X(PQntuples)               \
  X(PQpipelineSync)          \
  X(PQprepare)               \
  X(PQresultErrorField)      \
  X(PQresultErrorMessage)    \
  X(PQresultStatus)          \
  X(PQsendQueryParams)       \
  X(PQsendQueryPrepared)     \
  X(PQsetNoticeProcessor)    \
  X(PQstatus)                \
  X(PQtransactionStatus)

struct Libpq {
#define MIME_PQ_POINTER(name) decltype(&::name) name##_ = nullptr;
  MIME_PQ_FUNCTIONS(MIME_PQ_POINTER)
#undef MIME_PQ_POINTER
};

// The table of the loaded library (all null before a load succeeded).
extern Libpq gLibpq;

// Loads libpq once for the process (several threads may ask at once): true
// when it is loaded. When it cannot be, "WHO needs libpq" is logged with the
// loader's reason, and every later call says it again.
// The library is the one the build was made with (its soname), or the file
// that MIME_LIBPQ names.
bool LoadLibpq(const char* who) noexcept;

}  // namespace pg
}  // namespace persist
}  // namespace mimeburst

// libpq's names, as calls through the loaded table. A function that is used
// and missing here fails to link (nothing links libpq itself): add it to
// MIME_PQ_FUNCTIONS and below.
#define PQclear (::mimeburst::persist::pg::gLibpq.PQclear_)
#define PQcmdStatus (::mimeburst::persist::pg::gLibpq.PQcmdStatus_)
#define PQconsumeInput (::mimeburst::persist::pg::gLibpq.PQconsumeInput_)
#define PQconnectdb (::mimeburst::persist::pg::gLibpq.PQconnectdb_)
#define PQconnectdbParams (::mimeburst::persist::pg::gLibpq.PQconnectdbParams_)
#define PQconninfoFree (::mimeburst::persist::pg::gLibpq.PQconninfoFree_)
#define PQconninfoParse (::mimeburst::persist::pg::gLibpq.PQconninfoParse_)
#define PQdb (::mimeburst::persist::pg::gLibpq.PQdb_)
#define PQenterPipelineMode (::mimeburst::persist::pg::gLibpq.PQenterPipelineMode_)
#define PQerrorMessage (::mimeburst::persist::pg::gLibpq.PQerrorMessage_)
#define PQexec (::mimeburst::persist::pg::gLibpq.PQexec_)
#define PQexecParams (::mimeburst::persist::pg::gLibpq.PQexecParams_)
#define PQexecPrepared (::mimeburst::persist::pg::gLibpq.PQexecPrepared_)
#define PQexitPipelineMode (::mimeburst::persist::pg::gLibpq.PQexitPipelineMode_)
#define PQfinish (::mimeburst::persist::pg::gLibpq.PQfinish_)
#define PQfreemem (::mimeburst::persist::pg::gLibpq.PQfreemem_)
#define PQgetResult (::mimeburst::persist::pg::gLibpq.PQgetResult_)
#define PQgetisnull (::mimeburst::persist::pg::gLibpq.PQgetisnull_)
#define PQgetlength (::mimeburst::persist::pg::gLibpq.PQgetlength_)
#define PQgetvalue (::mimeburst::persist::pg::gLibpq.PQgetvalue_)
#define PQnfields (::mimeburst::persist::pg::gLibpq.PQnfields_)
#define PQntuples (::mimeburst::persist::pg::gLibpq.PQntuples_)
#define PQpipelineSync (::mimeburst::persist::pg::gLibpq.PQpipelineSync_)
#define PQprepare (::mimeburst::persist::pg::gLibpq.PQprepare_)
#define PQresultErrorField (::mimeburst::persist::pg::gLibpq.PQresultErrorField_)
#define PQresultErrorMessage (::mimeburst::persist::pg::gLibpq.PQresultErrorMessage_)
#define PQresultStatus (::mimeburst::persist::pg::gLibpq.PQresultStatus_)
#define PQsendQueryParams (::mimeburst::persist::pg::gLibpq.PQsendQueryParams_)
#define PQsendQueryPrepared (::mimeburst::persist::pg::gLibpq.PQsendQueryPrepared_)
#define PQsetNoticeProcessor (::mimeburst::persist::pg::gLibpq.PQsetNoticeProcessor_)
#define PQstatus (::mimeburst::persist::pg::gLibpq.PQstatus_)
#define PQtransactionStatus (::mimeburst::persist::pg::gLibpq.PQtransactionStatus_)
