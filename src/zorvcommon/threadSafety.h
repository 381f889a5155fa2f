// Lock annotations that Clang's thread-safety analysis checks
// (-Wthread-safety): a lock type is a capability, a field names the lock that
// guards it, a function names the locks it needs, takes or gives back. Under
// any other compiler the macros expand to nothing.
//
//   ZORV_CAPABILITY(name)            a lock type
//   ZORV_SCOPED_CAPABILITY           an RAII guard: takes in its constructor, gives back in its destructor
//   ZORV_GUARDED_BY(l)               a field read or written only while l is held
//   ZORV_PT_GUARDED_BY(l)            what a pointer field points to, the same
//   ZORV_REQUIRES(...) / _SHARED     the caller holds the locks (write / at least read)
//   ZORV_EXCLUDES(...)               the caller does not hold them (the function takes them)
//   ZORV_ACQUIRE(...) / _SHARED      the function takes the lock (write / read) and returns holding it
//   ZORV_RELEASE(...) / _SHARED      the function gives back a write / read hold
//   ZORV_RELEASE_GENERIC(...)        the function gives back a hold of either mode
//   ZORV_TRY_ACQUIRE(ok, ...) / _SHARED  the function takes the lock when it returns ok
//   ZORV_ASSERT_CAPABILITY(l)        the function returns only when l is held (checks at run time)
//   ZORV_RETURN_CAPABILITY(l)        the function returns a reference to the lock l
//   ZORV_NO_THREAD_SAFETY_ANALYSIS   the function is not checked; say why beside it
#pragma once

#if defined(__clang__)
#define ZORV_TSA_(x) __attribute__((x))
#else
#define ZORV_TSA_(x)
#endif

#define ZORV_CAPABILITY(name) ZORV_TSA_(capability(name))
#define ZORV_SCOPED_CAPABILITY ZORV_TSA_(scoped_lockable)
#define ZORV_GUARDED_BY(l) ZORV_TSA_(guarded_by(l))
#define ZORV_PT_GUARDED_BY(l) ZORV_TSA_(pt_guarded_by(l))
#define ZORV_REQUIRES(...) ZORV_TSA_(requires_capability(__VA_ARGS__))
#define ZORV_REQUIRES_SHARED(...) ZORV_TSA_(requires_shared_capability(__VA_ARGS__))
#define ZORV_EXCLUDES(...) ZORV_TSA_(locks_excluded(__VA_ARGS__))
#define ZORV_ACQUIRE(...) ZORV_TSA_(acquire_capability(__VA_ARGS__))
#define ZORV_ACQUIRE_SHARED(...) ZORV_TSA_(acquire_shared_capability(__VA_ARGS__))
#define ZORV_RELEASE(...) ZORV_TSA_(release_capability(__VA_ARGS__))
#define ZORV_RELEASE_SHARED(...) ZORV_TSA_(release_shared_capability(__VA_ARGS__))
#define ZORV_RELEASE_GENERIC(...) ZORV_TSA_(release_generic_capability(__VA_ARGS__))
#define ZORV_TRY_ACQUIRE(...) ZORV_TSA_(try_acquire_capability(__VA_ARGS__))
#define ZORV_TRY_ACQUIRE_SHARED(...) ZORV_TSA_(try_acquire_shared_capability(__VA_ARGS__))
#define ZORV_ASSERT_CAPABILITY(l) ZORV_TSA_(assert_capability(l))
#define ZORV_RETURN_CAPABILITY(l) ZORV_TSA_(lock_returned(l))
#define ZORV_NO_THREAD_SAFETY_ANALYSIS ZORV_TSA_(no_thread_safety_analysis)
