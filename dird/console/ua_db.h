// The catalog of a console context: choosing it from the arguments, opening and closing it.
#pragma once

struct UAContext;

// Makes sure the context has an open catalog (the chosen Catalog, or one
// chosen by get_catalog_resource); the control record shares the handle.
// False after the reason was sent.
bool open_db(UAContext* ua);

// open_db for a report that must not change shape: no question and no
// message; without a chosen Catalog the first one the Catalog list allows.
// False when there is none or it does not open.
bool open_db_quietly(UAContext* ua);

// Closes the context's catalog when the context opened it (a job's own
// handle is left to the job); the context then holds none.
void close_db(UAContext* ua);

// Chooses the Catalog from the "catalog", "client" or "job" argument (each
// checked against its access list and the Catalog list), then open_db.
bool open_client_db(UAContext* ua);
