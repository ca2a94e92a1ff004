// Copying a Pool resource into its catalog record.
#pragma once

struct B_DB;
struct DIR_JCR;
struct POOL;
struct POOL_DBR;

enum e_pool_op { POOL_OP_UPDATE = 0, POOL_OP_CREATE = 1 };

// Fills the catalog record from the resource: type, limits, retention,
// flags and Label Format ("*" when the pool has none). For POOL_OP_CREATE
// the record starts with no volumes; for POOL_OP_UPDATE MaxVols is raised
// to the record's NumVols when a non-zero limit is below it.
void set_pooldbr_from_poolres(POOL_DBR* pr, POOL* pool, e_pool_op op);

// Makes sure the pool has a catalog record. Returns 1 when it was created,
// 0 when it already existed (refreshed from the resource for
// POOL_OP_UPDATE, untouched for POOL_OP_CREATE), -1 when the insert failed
// (the reason in db_strerror). `jcr` may be null (start-up checks).
int create_pool(DIR_JCR* jcr, B_DB* db, POOL* pool, e_pool_op op);
