// The console's page, script and style (console.h), built into the program.
#ifndef KORVEL_TOOLS_PRINTD_CONSOLE_PAGE_H
#define KORVEL_TOOLS_PRINTD_CONSOLE_PAGE_H

namespace printd {

extern const char kConsolePage[];
extern const char kConsoleScript[];
extern const char kConsoleStyle[];

}  // namespace printd

#endif  // KORVEL_TOOLS_PRINTD_CONSOLE_PAGE_H
