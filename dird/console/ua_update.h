// The console's update command: a volume's catalog record, every volume of a pool, or a pool's record from its resource.
#pragma once

struct UAContext;

// "update [volume|media|pool|slots] [keyword=value ...]", or the menus when
// no keyword is given. Values are checked before anything is written: a
// number must be a whole number in range, a volume must lie in a pool the
// console may use. Always 1.
int update_cmd(UAContext* ua, const char* cmd);
