// The C API of libufdk / UFDK.dll, one declaration per export of ufdk/ufdk.h.
// Letters are the design's one-byte chars; texts are byte strings.
using System;
using System.Runtime.InteropServices;

namespace Ufdk
{
    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct DiskInfo
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 260)] public byte[] Path;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 26)] public byte[] Serial;
        public byte DiskKind;
        public byte LunIndex;
    }

    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct SysInfo
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)] public byte[] VidText;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)] public byte[] PidText;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 9)] public byte[] VendorText;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 17)] public byte[] ProductText;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 5)] public byte[] RevisionText;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 25)] public byte[] SerialText;
    }

    [StructLayout(LayoutKind.Sequential, Pack = 1)]
    public struct RemovablePartition
    {
        public uint TotalSectors;
        public uint PrivateSectors;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 17)] public byte[] PasswordText;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 33)] public byte[] HintText;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 12)] public byte[] VolumeLabel;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Protection
    {
        public uint Kind, LongestPassword, LongestHint;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct StoreCheck
    {
        public uint Code, Sound, Files, DirSectors, DataCapacity, AllocatedSectors, UsedSectors,
            NextFreeSector, SlotsInUse, SlotLimit, Problems, Notes;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Message
    {
        public uint message;
        public UIntPtr wParam;
        public IntPtr lParam;
    }

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void TraceHandler(IntPtr line, IntPtr context);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void WriteProgressSink(ulong sectorsWritten, IntPtr context);

    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void ProgressCallback(IntPtr step, ulong done, ulong total, IntPtr context);

    public static class NativeMethods
    {
        const string Library = "ufdk";
        const CallingConvention Cdecl = CallingConvention.Cdecl;

        // The library prints its load lines unless told not to; they would mix
        // with the application's own output. Runs before the first call loads it.
        static NativeMethods()
        {
            if (Environment.GetEnvironmentVariable("UFDK_LOAD_LINES") == null)
                Environment.SetEnvironmentVariable("UFDK_LOAD_LINES", "off");
        }

        // ---- Library frame
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_GetVersion(uint index);
        [DllImport(Library, CallingConvention = Cdecl, EntryPoint = "test")] public static extern int test(byte[] text, int number);

        // ---- Extension calls
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void UFDK_SetTraceHandler(TraceHandler handler, IntPtr context);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_AttachDrive(byte letter, byte[] target);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_DetachDrive(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetVolumeInfo(byte letter, byte[] label, uint labelSize, byte[] fileSystem, uint fileSystemSize);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_IsValidVolumeLabel(byte[] label);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_SetVolumeLabel(byte letter, byte[] label);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_AttachUsbDrives(byte firstLetter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetControllerFamily(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetPasswordTriesLeft(byte letter, out uint triesLeft, out uint wipesPrivateArea);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetProtection(byte letter, out Protection protection);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void UFDK_SetWriteProgressSink(WriteProgressSink sink, IntPtr context);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_CheckRecipe(byte[] recipeJson, byte[] baseDir, byte letter, byte[] message, uint messageSize);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_ProvisionDrive(byte letter, byte[] recipeJson, byte[] baseDir, byte[] secrets, byte[] serial, ProgressCallback progress, IntPtr context, byte[] resultJson, uint resultSize);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_CancelProvision(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_CancelCall(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetDriveAccessProblem(byte letter, byte[] text, uint size);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_CheckHiddenStore(byte letter, out StoreCheck check, byte[] report, uint reportSize);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern IntPtr UFDK_CreateMessageQueue();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern void UFDK_DestroyMessageQueue(IntPtr queue);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetMessage(IntPtr queue, out Message message, int timeoutMs);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_MessageQueueFd(IntPtr queue);

        // ---- Failure reasons
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_GetLastResult();
        [DllImport(Library, CallingConvention = Cdecl)] public static extern IntPtr UFDK_DescribeResult(uint code);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern IntPtr UFDK_ResultName(uint code);

        // ---- Hidden area
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_GetHiddenAreaSize(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_ReadHiddenAreaSectors(byte[] buffer, uint startSector, uint count, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_WriteHiddenAreaSectors(byte[] buffer, uint startSector, uint count, byte letter);

        // ---- Hidden-area file store
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_InitHidden(uint storeSectors, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetDataList(byte[] buffer, uint bufferSize, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_GetFileSize(byte[] name, uint unused, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetDataListWithSizes(byte[] names, uint namesSize, uint[] sizes, uint sizesCount, out uint listed, out uint stored, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_WriteDataToHidden(byte[] sourcePath, byte[] name, uint wait, byte letter, IntPtr window);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_ReadDataFromHidden(byte[] targetPath, byte[] name, uint wait, byte letter, IntPtr window);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_DeleteDataInHidden(byte[] name, uint wait, byte letter, IntPtr window);

        // ---- Device information
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetSysInfo(byte letter, byte[] vidText, byte[] pidText);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_UpdateSysInfo(ref SysInfo info, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_ReadSerialNumber(byte[] serial, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_WriteSerialNumber(byte[] serial, byte letter);

        // ---- Disk scan, related letters, safe removal
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_ScanSupportedDisk([In, Out] DiskInfo[] records, out int reserved);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_GetCDROMLetter(byte[] letters);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern uint UFDK_GetRemovalLetter(byte[] letters);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern byte UFDK_GetRelatedLetter(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_CheckRemovalArrival(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_DoSafeRemove(byte letter);

        // ---- Passwords and the private area
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_CheckPasswdExist(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetHints(byte[] hint, int maxLength, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_CheckPassword(byte[] password, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_ChangePassword(byte[] oldPassword, byte[] newPassword, byte[] hint, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_LoginPrivateArea(byte letter, byte[] password);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_LogoutPrivateArea(byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_IsPrivateArea(byte letter);

        // ---- Partitions and the CD-ROM area
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_SettingPartitionSize(uint cdromSize, uint spareSize, uint hiddenSize, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetPartitionSize(out uint publicSize, out uint cdromSize, out uint hiddenSize, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetCDROMPartitionSize(out uint size, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_SetRemovableDrivePartitions(ref RemovablePartition first, ref RemovablePartition second, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_GetRemovableDrivePartitions(out uint lun0Size, out uint lun0PrivateSize, out uint lun1Size, out uint lun1PrivateSize, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_WriteToCDROM(byte[] imagePath, uint unused, byte letter);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_RefreshCDROM(byte letter);

        // ---- Formatting
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_FormatDisk(byte letter, uint privateArea);
        [DllImport(Library, CallingConvention = Cdecl)] public static extern int UFDK_FormatPrivateDisk(byte letter);
    }
}
