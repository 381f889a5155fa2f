// The application's road through zorv in one include: starting the library,
// describing classes, persistent base classes and pointers, cached databases
// and connections, the caches (void; ARC and LRU, for several threads or one,
// over an ordered or a hashed index: ArcCache<ArcCacheMap>, ArcCacheST,
// LruCache<LruCacheHashMap>, ...; the composed cache and its selectors), the
// strategies, the cache keeper, queries and results, schema scripts and the
// exceptions. A driver's database class comes from its own header; include
// the driver's one header instead ("zorvsqlite/zorvSqlite.h",
// "zorvpg/zorvPg.h"), which includes this. Declares nothing of its own.
#pragma once

#include "zorv/cache/composition/cacheKeeper.h"
#include "zorv/cache/cacheTemplatesInst.h"
#include "zorv/cache/composition/composedCache.h"
#include "zorv/cache/composition/fakeExtendedCache.h"
#include "zorv/cache/composition/simpleCacheSelector.h"
#include "zorv/cache/strategy/simpleStrategySelector.h"
#include "zorv/cache/strategy/strategy.h"
#include "zorv/cache/void/voidCache.h"
#include "zorv/databaseObject.h"
#include "zorv/db/cachedConnection.h"
#include "zorv/db/cachedDatabase.h"
#include "zorv/dbPtr.h"
#include "zorv/freeQuery.h"
#include "zorv/keyValues.h"
#include "zorv/oidObject.h"
#include "zorv/result.h"
#include "zorv/simpleQuery.h"
#include "zorv/types/scriptsGenerator.h"
#include "zorv/zorv.h"
#include "zorvcommon/exceptionBase.h"
#include "zorvcommon/logWriter.h"
#include "zorvmeta/metaSupport.h"
#include "zorvmeta/metadataInitializer.h"
