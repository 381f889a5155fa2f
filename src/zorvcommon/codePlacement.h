// Placement of rarely run code away from hot paths.
//
// Every row a query materialises and every load runs the same few hundred
// lines of code through the library and the database engine together; the
// fewer instruction-cache lines that path touches, the fewer of them evict
// each other. A hot function keeps its common case inline and calls the
// rare cases (waits, refusals, recovery) through a function marked
// ZORV_SLOW_PATH: never inlined, placed with the cold code, and its call
// taken as the unlikely branch. A refusal thrown in place goes under
// ZORV_UNLIKELY, so that its message building is laid out away from the
// path that runs.
#pragma once

#if defined(__GNUC__)
#define ZORV_SLOW_PATH __attribute__((noinline, cold))
#define ZORV_UNLIKELY(condition) __builtin_expect(static_cast<bool>(condition), 0)
#else
#define ZORV_SLOW_PATH
#define ZORV_UNLIKELY(condition) (condition)
#endif
