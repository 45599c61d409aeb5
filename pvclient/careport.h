// careport.h: Channel Access statuses reported as libca's own report routine
// (ca_signal_with_file_and_lineno) writes them, but never ending the process,
// whatever the severity.  Plain libca only: shared by the class library and by
// the programs that use libca directly (chanpoll, setwait, setwaitmt).
#ifndef ZUVODAV_CAREPORT_H
#define ZUVODAV_CAREPORT_H

#include <cstdio>

#include <cadef.h>
#include <epicsTime.h>
#include <errlog.h>

namespace zuvodav {

//! Reports a status that lacks the success bit: its severity and text, the
//! context, the source line and the time, through errlog (standard error).
//! The context is printed as data, never used as a format.
inline void report(int status, const char* context, const char* file, int line) {
    if (status & CA_M_SUCCESS)
        return;
    static const char* const severity[] = {"Warning", "Success", "Error", "Info",
                                           "Fatal",   "Fatal",   "Fatal", "Fatal"};
    char date[64];
    epicsTime::getCurrent().strftime(date, sizeof date, "%a %b %d %Y %H:%M:%S.%f");
    errlogPrintf("CA.Client.Exception...............................................\n"
                 "    %s: \"%s\"\n"
                 "    Context: \"%s\"\n"
                 "    Source File: %s line %d\n"
                 "    Current Time: %s\n"
                 "..................................................................\n",
                 severity[CA_EXTRACT_SEVERITY(status)], ca_message(status), context ? context : "",
                 file ? file : "", line, date);
}

//! An exception handler for ca_add_exception_event: an error that a server sent
//! back (or that libca found) is reported as libca's default handler words it,
//! and the program goes on; libca's default handler ends it on any error severity.
inline void reportException(exception_handler_args args) {
    char text[512];
    if (args.chid)
        std::snprintf(text, sizeof text, "op=%ld, channel=%s, type=%s, count=%ld, ctx=\"%s\"", args.op,
                      ca_name(args.chid), dbr_type_to_text(static_cast<int>(args.type)), args.count,
                      args.ctx ? args.ctx : "");
    else
        std::snprintf(text, sizeof text, "%s", args.ctx ? args.ctx : "");
    report(static_cast<int>(args.stat), text, args.pFile ? args.pFile : "(libca)",
           args.pFile ? static_cast<int>(args.lineNo) : 0);
}

} // namespace zuvodav

#endif // ZUVODAV_CAREPORT_H
