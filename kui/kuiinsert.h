// kuiinsert: the rows that create a situation on the server: the definition
// row (O4SRV.TSITDESC), one distribution row per target (O4SRV.TOBJACCL) and
// the long-name row (O4SRV.TNAME). One INSERT per row, composed in the
// message buffer. The server knows no transaction across statements: a run
// that fails after writing takes its rows back itself (rollbackWrites).
//
// Each routine takes the server context, the message buffer and the response
// slot of createsit and returns 0, 4 (communication error, errCode 14),
// 7 (server exception, errCode 97) or 8 (the statement does not fit the
// message buffer, errCode 40). Callers run them in this order, each only
// after the previous one returned 0, and end with rollbackWrites: a run
// creates the whole situation or leaves nothing of it. Every row written is
// recorded in writtenRows with the key it can be found by.
#pragma once

// Writes the situation column set (elementArray / valueArray) as the
// definition row; REEV_DAYS / REEV_TIME come from reev_days / reev_time when
// those are set. Values are escaped in valueArray. Sets sitInserted.
[[nodiscard]] int insertintoTSITDESC(void* ctx, char* msgBuf, char** respSlot);

// Writes one distribution row per non-blank target of distList (consumed),
// once per run and only after the definition row. Sets distInserted.
[[nodiscard]] int insertintoTOBJACCL(void* ctx, char* msgBuf, char** respSlot);

// Writes the long-name row of sitName / longSitName, with the definition
// row's LSTDATE.
[[nodiscard]] int insertintoTNAME(void* ctx, char* msgBuf, char** respSlot);

// Fills objAcclArray with the 12 column names of a distribution row.
void constructObjAccl();

// The end of a run's writes. When `rc` is a failure, removes every row in
// writtenRows, newest first, with one DELETE by the row's key each, so that
// a failed run leaves no part of the situation behind; errCode keeps the
// failure's code. A row that cannot be removed is traced and makes errCode
// 41. After a success the rows move to keptRows. writtenRows is empty
// afterwards. Returns rc.
[[nodiscard]] int rollbackWrites(int rc, void* ctx, char* msgBuf);
