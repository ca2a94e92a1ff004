// The console's show command: the loaded configuration, resource by resource.
#pragma once

struct UAContext;

// "show <kind>[=name] ...": the resources of each kind named (a keyword
// prefix: "j" is jobs), only those the console's lists allow. The text is
// made under the resource lock and sent after it is released. Always 1.
int show_cmd(UAContext* ua, const char* cmd);
