// The one include of an application on PostgreSQL: the whole road of
// "zorv/zorvApi.h" and the PostgreSQL database. Declares nothing of its own.
#pragma once

#include "zorv/zorvApi.h"
#include "zorvpg/pgDatabase.h"
