/*
 * Gives the engine one flat set of numeric results that functions can return and that error
 * raising takes as its code. The constants are compile-time values with a single definition across
 * the sources that include them. MapOSError picks from the 0x2B category to describe errno values,
 * while the expression checker is handed a code by its caller and raises it with a message.
 * Numbers have gaps within a category, so compare against the names instead of walking a range.
 */
#pragma once
// Engine error codes: high byte the category, low byte the case.

#include <cstdint>

namespace korvel {

using TEngineErrorCode = std::uint16_t;

// Zero tests as false, so a code can serve directly as a failure flag. MapOSError(0) does not
// yield it: 0 matches no case there and comes back as KORVEL_OSUNKNOWN, so that function is for
// use after a call has failed.
inline constexpr TEngineErrorCode KORVEL_NONE = 0;  // 0x0000
// A code splits by dividing by 256: 8705 / 256 = 34 (0x22), the category, and 8705 % 256 = 1, the
// case. The next five constants share this category.
inline constexpr TEngineErrorCode KORVEL_BOF = 8705;  // 0x2201
inline constexpr TEngineErrorCode KORVEL_EOF = 8706;  // 0x2202
inline constexpr TEngineErrorCode KORVEL_KEYORRECDELETED = 8708;  // 0x2204
inline constexpr TEngineErrorCode KORVEL_NOCURRREC = 8709;  // 0x2205
inline constexpr TEngineErrorCode KORVEL_RECNOTFOUND = 8710;  // 0x2206
inline constexpr TEngineErrorCode KORVEL_ENDOFBLOB = 8711;  // 0x2207
// Category 0x23 starts from 35 * 256 = 8960. Case 4 has no name: the memo code is case 3 and the
// index code is case 5.
inline constexpr TEngineErrorCode KORVEL_HEADERCORRUPT = 8961;  // 0x2301
inline constexpr TEngineErrorCode KORVEL_FILECORRUPT = 8962;  // 0x2302
inline constexpr TEngineErrorCode KORVEL_MEMOCORRUPT = 8963;  // 0x2303
inline constexpr TEngineErrorCode KORVEL_INDEXCORRUPT = 8965;  // 0x2305
inline constexpr TEngineErrorCode KORVEL_READERR = 9217;  // 0x2401
inline constexpr TEngineErrorCode KORVEL_WRITEERR = 9218;  // 0x2402
inline constexpr TEngineErrorCode KORVEL_FILEDELETEFAIL = 9220;  // 0x2404
inline constexpr TEngineErrorCode KORVEL_FILENOACCESS = 9221;  // 0x2405
inline constexpr TEngineErrorCode KORVEL_RECTOOBIG = 9477;  // 0x2505
inline constexpr TEngineErrorCode KORVEL_TABLEFULL = 9479;  // 0x2507
inline constexpr TEngineErrorCode KORVEL_INTERNALLIMIT = 9482;  // 0x250A
inline constexpr TEngineErrorCode KORVEL_INDEXLIMIT = 9487;  // 0x250F
inline constexpr TEngineErrorCode KORVEL_FLDLIMIT = 9492;  // 0x2514
inline constexpr TEngineErrorCode KORVEL_OPENBLOBLIMIT = 9494;  // 0x2516
inline constexpr TEngineErrorCode KORVEL_BLOBLIMIT = 9498;  // 0x251A
inline constexpr TEngineErrorCode KORVEL_KEYVIOL = 9729;  // 0x2601
inline constexpr TEngineErrorCode KORVEL_MINVALERR = 9730;  // 0x2602
inline constexpr TEngineErrorCode KORVEL_MAXVALERR = 9731;  // 0x2603
inline constexpr TEngineErrorCode KORVEL_REQDERR = 9732;  // 0x2604
// Category 0x27 runs across a decimal thousand: 9998 (0x270E) and 10000 (0x2710) belong together,
// so group codes by the high byte and not by their decimal look.
inline constexpr TEngineErrorCode KORVEL_OUTOFRANGE = 9985;  // 0x2701
inline constexpr TEngineErrorCode KORVEL_PRIMARYKEYREDEFINE = 9993;  // 0x2709
inline constexpr TEngineErrorCode KORVEL_INVALIDBLOBOFFSET = 9998;  // 0x270E
inline constexpr TEngineErrorCode KORVEL_INVALIDFLDTYPE = 10000;  // 0x2710
inline constexpr TEngineErrorCode KORVEL_INVALIDVCHKSTRUCT = 10006;  // 0x2716
inline constexpr TEngineErrorCode KORVEL_INDEXNAMEREQUIRED = 10010;  // 0x271A
inline constexpr TEngineErrorCode KORVEL_INVALIDPASSWORD = 10015;  // 0x271F
inline constexpr TEngineErrorCode KORVEL_INVALIDINDEXNAME = 10022;  // 0x2726
inline constexpr TEngineErrorCode KORVEL_INVALIDIDXDESC = 10023;  // 0x2727
inline constexpr TEngineErrorCode KORVEL_INVALIDKEY = 10026;  // 0x272A
inline constexpr TEngineErrorCode KORVEL_INDEXEXISTS = 10027;  // 0x272B
inline constexpr TEngineErrorCode KORVEL_INVALIDBLOBLEN = 10029;  // 0x272D
inline constexpr TEngineErrorCode KORVEL_INVALIDBLOBHANDLE = 10030;  // 0x272E
inline constexpr TEngineErrorCode KORVEL_TABLEOPEN = 10031;  // 0x272F
inline constexpr TEngineErrorCode KORVEL_INVALIDFIELDNAME = 10038;  // 0x2736
inline constexpr TEngineErrorCode KORVEL_NOSUCHFILTER = 10050;  // 0x2742
// CheckFilterExpression raises this both for a bad node inside a filter and for a well-formed
// filter whose result is not boolean; the message text tells them apart.
inline constexpr TEngineErrorCode KORVEL_INVALIDFILTER = 10051;  // 0x2743
inline constexpr TEngineErrorCode KORVEL_INVALIDINDEXDELETE = 10055;  // 0x2747
inline constexpr TEngineErrorCode KORVEL_LOCKED = 10241;  // 0x2801
inline constexpr TEngineErrorCode KORVEL_UNLOCKFAILED = 10242;  // 0x2802
inline constexpr TEngineErrorCode KORVEL_LOCKTIMEOUT = 10249;  // 0x2809
inline constexpr TEngineErrorCode KORVEL_NEEDEXCLACCESS = 10253;  // 0x280D
inline constexpr TEngineErrorCode KORVEL_RECLOCKFAILED = 10258;  // 0x2812
inline constexpr TEngineErrorCode KORVEL_NOTSUFFTABLERIGHTS = 10498;  // 0x2902
inline constexpr TEngineErrorCode KORVEL_NOTABLOB = 10753;  // 0x2A01
inline constexpr TEngineErrorCode KORVEL_NOTINITIALIZED = 10758;  // 0x2A06
// Stands for ENOENT and ENOTDIR. The low byte is the engine's own case number, not errno:
// KORVEL_OSEBADF ends in 6 while EBADF is 9 on Linux, so MapOSError needs a switch and cannot add
// errno to a base.
inline constexpr TEngineErrorCode KORVEL_OSENOENT = 11010;  // 0x2B02
// Covers both the per-process limit (EMFILE) and the system-wide one (ENFILE).
inline constexpr TEngineErrorCode KORVEL_OSEMFILE = 11012;  // 0x2B04
// Several causes end here: missing permission, a read-only file system, a symbolic link and EAGAIN
// from a refused lock. A caller that wants to retry a lock cannot recognise that case from this
// code alone.
inline constexpr TEngineErrorCode KORVEL_OSEACCES = 11013;  // 0x2B05
inline constexpr TEngineErrorCode KORVEL_OSEBADF = 11014;  // 0x2B06
inline constexpr TEngineErrorCode KORVEL_OSENOMEM = 11016;  // 0x2B08
inline constexpr TEngineErrorCode KORVEL_OSEINVMEM = 11017;  // 0x2B09
inline constexpr TEngineErrorCode KORVEL_OSENODEV = 11023;  // 0x2B0F
inline constexpr TEngineErrorCode KORVEL_OSENOTSAM = 11025;  // 0x2B11
// The fallback of MapOSError for an errno without a case of its own, for example ENOSPC or EIO.
inline constexpr TEngineErrorCode KORVEL_OSUNKNOWN = 11047;  // 0x2B27
inline constexpr TEngineErrorCode KORVEL_REMOTECOMMLOST = 11276;  // 0x2C0C
inline constexpr TEngineErrorCode KORVEL_REMOTEUNKNOWN = 11279;  // 0x2C0F
inline constexpr TEngineErrorCode KORVEL_REMOTECONNECT = 11280;  // 0x2C10
inline constexpr TEngineErrorCode KORVEL_REMOTENOLOGIN = 11281;  // 0x2C11
inline constexpr TEngineErrorCode KORVEL_REMOTEMAXCONNECT = 11282;  // 0x2C12
inline constexpr TEngineErrorCode KORVEL_REMOTEADDRESSBLOCK = 11283;  // 0x2C13
inline constexpr TEngineErrorCode KORVEL_REMOTECALLBACK = 11284;  // 0x2C14
inline constexpr TEngineErrorCode KORVEL_REMOTECALLBACKERR = 11285;  // 0x2C15
inline constexpr TEngineErrorCode KORVEL_REMOTEVERSION = 11286;  // 0x2C16
inline constexpr TEngineErrorCode KORVEL_REMOTEINVLOGIN = 11287;  // 0x2C17
inline constexpr TEngineErrorCode KORVEL_REMOTENOTAUTH = 11288;  // 0x2C18
inline constexpr TEngineErrorCode KORVEL_REMOTENOTADMIN = 11289;  // 0x2C19
inline constexpr TEngineErrorCode KORVEL_REMOTEINVUSER = 11290;  // 0x2C1A
inline constexpr TEngineErrorCode KORVEL_REMOTENOUSER = 11291;  // 0x2C1B
inline constexpr TEngineErrorCode KORVEL_REMOTEDUPUSER = 11292;  // 0x2C1C
inline constexpr TEngineErrorCode KORVEL_REMOTEINVDB = 11293;  // 0x2C1D
inline constexpr TEngineErrorCode KORVEL_REMOTENODB = 11294;  // 0x2C1E
inline constexpr TEngineErrorCode KORVEL_REMOTEDUPDB = 11295;  // 0x2C1F
inline constexpr TEngineErrorCode KORVEL_REMOTEINVDBUSER = 11296;  // 0x2C20
inline constexpr TEngineErrorCode KORVEL_REMOTENODBUSER = 11297;  // 0x2C21
inline constexpr TEngineErrorCode KORVEL_REMOTEDUPDBUSER = 11298;  // 0x2C22
inline constexpr TEngineErrorCode KORVEL_REMOTEINVREQUEST = 11299;  // 0x2C23
// This code and the next share the high byte 0x2C with the remote codes, so a test on the category
// alone also matches import and export failures.
inline constexpr TEngineErrorCode KORVEL_IMPORTERROR = 11300;  // 0x2C24
inline constexpr TEngineErrorCode KORVEL_EXPORTERROR = 11301;  // 0x2C25
inline constexpr TEngineErrorCode KORVEL_SQLPARSE = 11949;  // 0x2EAD
inline constexpr TEngineErrorCode KORVEL_OLDVERSION = 12035;  // 0x2F03
inline constexpr TEngineErrorCode KORVEL_SEARCHCOLREQD = 12292;  // 0x3004
inline constexpr TEngineErrorCode KORVEL_TABLEEXISTS = 13060;  // 0x3304
inline constexpr TEngineErrorCode KORVEL_COMPRESS = 15001;  // 0x3A99
inline constexpr TEngineErrorCode KORVEL_UNCOMPRESS = 15002;  // 0x3A9A
inline constexpr TEngineErrorCode KORVEL_CANNOTLOADLDDRV = 15878;  // 0x3E06

}  // namespace korvel
