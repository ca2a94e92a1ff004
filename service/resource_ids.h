// Resource numbers shared by the programs' resource scripts and the shell.
// Plain defines: the resource compiler reads this file too.
#ifndef WYVORN_SERVICE_RESOURCE_IDS_H
#define WYVORN_SERVICE_RESOURCE_IDS_H

#define IDI_WYVORN 100       /* the program's icon; also the tray icon's id */
#define IDI_IDLE 101
#define IDI_RUNNING 102
#define IDI_JOBERROR 103
#define IDI_JOBWARNING 104
#define IDR_TRAYMENU 105
#define IDB_WYVORN 106
#define IDS_WYVORN 100       /* "Wyvorn": the tip is loaded only when this string is */
#define IDD_ABOUT 201
#define IDD_STATUS 202
#define IDC_TEXTDISPLAY 1000
#define IDC_OK 1             /* the dialogs' push button (IDOK) */
#define IDC_CANCEL 2         /* IDCANCEL: Escape or the close box */
#define ID_CLOSE 40002
#define ID_ABOUT 40004
#define ID_STATUS 40005

#endif
