// The one include of an application on SQLite: the whole road of
// "zorv/zorvApi.h" and the SQLite database. Declares nothing of its own.
#pragma once

#include "zorv/zorvApi.h"
#include "zorvsqlite/sqliteDatabase.h"
