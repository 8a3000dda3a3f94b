using System;
using System.Collections.Generic;
using System.IO;
using System.Text;

namespace Ufdk
{
    public enum DiskKind { Unknown = 0, RemovableProtected = 2, Removable = 3, CdRom = 4 }

    public struct Capacities { public uint Public, CdRom, Hidden; }

    public struct Partitions { public uint Lun0, Lun0Private, Lun1, Lun1Private; }

    internal static class Text
    {
        /// <summary>A zero-terminated UTF-8 byte string, as the exports take texts.</summary>
        public static byte[] Z(string value)
        {
            byte[] bytes = Encoding.UTF8.GetBytes(value ?? "");
            Array.Resize(ref bytes, bytes.Length + 1);
            return bytes;
        }

        public static string FromZ(byte[] buffer)
        {
            int end = Array.IndexOf(buffer, (byte)0);
            return Encoding.UTF8.GetString(buffer, 0, end < 0 ? buffer.Length : end);
        }

        public static void Ok(int result, string context)
        {
            if (result != 1) throw UfdkException.FromLastResult(context);
        }

        /// <summary>1 is yes; 0 is no only when the library recorded no failure.</summary>
        public static bool YesNo(int result, string context, string noName = null)
        {
            if (result == 1) return true;
            uint code = NativeMethods.UFDK_GetLastResult();
            if (code == 0) return false;
            UfdkException error = UfdkException.FromLastResult(context);
            if (noName != null && error.Name == noName) return false;
            throw error;
        }
    }

    /// <summary>The password of the LUN a letter shows.</summary>
    public sealed class Password
    {
        readonly byte letter;
        internal Password(byte letter) { this.letter = letter; }

        public bool Exists => Text.YesNo(NativeMethods.UFDK_CheckPasswdExist(letter), "password exists", "UFDK_RESULT_NO_PASSWORD");

        public string Hint
        {
            get
            {
                byte[] hint = new byte[64];
                Text.Ok(NativeMethods.UFDK_GetHints(hint, 63, letter), "hint");
                return Text.FromZ(hint);
            }
        }

        /// <summary>What guards the private area: 0 none (a CD-ROM), 1 plain text, 2 enciphered.</summary>
        public Protection Protection
        {
            get
            {
                Text.Ok(NativeMethods.UFDK_GetProtection(letter, out Protection told), "protection");
                return told;
            }
        }

        public uint TriesLeft
        {
            get
            {
                Text.Ok(NativeMethods.UFDK_GetPasswordTriesLeft(letter, out uint tries, out uint _), "tries left");
                return tries;
            }
        }

        /// <summary>Checks the password; a wrong one counts and throws PasswordRefusedException.</summary>
        public void Check(string password) => Text.Ok(NativeMethods.UFDK_CheckPassword(Text.Z(password), letter), "password check");

        public void Change(string oldPassword, string newPassword, string hint) =>
            Text.Ok(NativeMethods.UFDK_ChangePassword(Text.Z(oldPassword), Text.Z(newPassword), Text.Z(hint), letter), "password change");
    }

    /// <summary>The named files kept in the hidden area.</summary>
    public sealed class HiddenStore
    {
        readonly byte letter;
        internal HiddenStore(byte letter) { this.letter = letter; }

        public void Init(uint sectors = 0) => Text.Ok(NativeMethods.UFDK_InitHidden(sectors, letter), "hidden init");

        public void PutFile(string name, string sourcePath)
        {
            if (NativeMethods.UFDK_WriteDataToHidden(Text.Z(sourcePath), Text.Z(name), 1, letter, IntPtr.Zero) != 1)
                throw UfdkException.FromLastResult("hidden put " + name);
        }

        public void Put(string name, byte[] data)
        {
            string path = Path.GetTempFileName();
            try { File.WriteAllBytes(path, data); PutFile(name, path); }
            finally { File.Delete(path); }
        }

        public byte[] Get(string name)
        {
            string path = Path.GetTempFileName();
            try
            {
                if (NativeMethods.UFDK_ReadDataFromHidden(Text.Z(path), Text.Z(name), 1, letter, IntPtr.Zero) != 1)
                    throw UfdkException.FromLastResult("hidden get " + name);
                return File.ReadAllBytes(path);
            }
            finally { File.Delete(path); }
        }

        public void Delete(string name)
        {
            if (NativeMethods.UFDK_DeleteDataInHidden(Text.Z(name), 1, letter, IntPtr.Zero) != 1)
                throw UfdkException.FromLastResult("hidden delete " + name);
        }

        /// <summary>The stored file's size in sectors.</summary>
        public uint Size(string name)
        {
            uint sectors = NativeMethods.UFDK_GetFileSize(Text.Z(name), 0, letter);
            // Sentinels come in band (36 also for a name not stored): the last result tells.
            if (NativeMethods.UFDK_GetLastResult() != 0 || sectors >= 0xFFFFFFFD)
                throw UfdkException.FromLastResult("hidden size " + name);
            return sectors;
        }

        public List<string> List()
        {
            byte[] buffer = new byte[1 << 16];
            int result = NativeMethods.UFDK_GetDataList(buffer, (uint)buffer.Length, letter);
            if (result == 0 && NativeMethods.UFDK_GetLastResult() != 0)
                throw UfdkException.FromLastResult("hidden list");
            var names = new List<string>();
            int start = 0;
            for (int i = 0; i < buffer.Length; i++)
            {
                if (buffer[i] != 0) continue;
                if (i > start) names.Add(Encoding.UTF8.GetString(buffer, start, i - start));
                start = i + 1;
            }
            return names;
        }
    }

    /// <summary>One letter of an attached drive.</summary>
    public sealed class Drive
    {
        public char Letter { get; }
        public DiskKind Kind { get; }
        public int Lun { get; }
        public Password Password { get; }
        public HiddenStore Hidden { get; }
        readonly byte code;

        public Drive(char letter, DiskKind kind = DiskKind.Unknown, int lun = -1)
        {
            if (!char.IsLetter(letter) || letter > 'z') throw new ArgumentException("a drive letter is one letter");
            Letter = char.ToUpperInvariant(letter);
            code = (byte)Letter;
            Kind = kind;
            Lun = lun;
            Password = new Password(code);
            Hidden = new HiddenStore(code);
        }

        public override string ToString() => $"{Letter}: {Kind} LUN {Lun}";

        public static Drive Attach(char letter, string target)
        {
            var drive = new Drive(letter);
            Text.Ok(NativeMethods.UFDK_AttachDrive(drive.code, Text.Z(target)), "attach " + target);
            foreach (Drive found in Scan())
                if (found.Letter == drive.Letter) return found;
            return drive;
        }

        public static List<Drive> Scan()
        {
            var records = new DiskInfo[25];
            uint count = NativeMethods.UFDK_ScanSupportedDisk(records, out int _);
            var drives = new List<Drive>();
            for (int i = 0; i < count; i++)
                drives.Add(new Drive((char)records[i].Path[4], (DiskKind)records[i].DiskKind, records[i].LunIndex));
            return drives;
        }

        public void Detach() => Text.Ok(NativeMethods.UFDK_DetachDrive(code), "detach");

        public string Family
        {
            get
            {
                switch (NativeMethods.UFDK_GetControllerFamily(code))
                {
                    case 1: return "TV7140AA";
                    case 2: return "TV7140AB";
                    case 3: return "TV7122";
                    case 4: return "TV7126";
                    case 5: return "TV7101";
                    default: throw UfdkException.FromLastResult("family");
                }
            }
        }

        public string Serial
        {
            get
            {
                byte[] serial = new byte[64];
                Text.Ok(NativeMethods.UFDK_ReadSerialNumber(serial, code), "serial");
                return Text.FromZ(serial);
            }
            set => Text.Ok(NativeMethods.UFDK_WriteSerialNumber(Text.Z(value), code), "serial set");
        }

        public Capacities Capacities
        {
            get
            {
                Capacities c;
                Text.Ok(NativeMethods.UFDK_GetPartitionSize(out c.Public, out c.CdRom, out c.Hidden, code), "capacities");
                return c;
            }
        }

        public Partitions Partitions
        {
            get
            {
                Partitions p;
                Text.Ok(NativeMethods.UFDK_GetRemovableDrivePartitions(out p.Lun0, out p.Lun0Private, out p.Lun1, out p.Lun1Private, code), "partitions");
                return p;
            }
        }

        public bool PrivateShown => Text.YesNo(NativeMethods.UFDK_IsPrivateArea(code), "area shown");

        /// <summary>Shows the private area until the returned object is disposed.</summary>
        public IDisposable OpenPrivate(string password)
        {
            Text.Ok(NativeMethods.UFDK_LoginPrivateArea(code, Text.Z(password)), "login");
            return new PrivateSession(code);
        }

        sealed class PrivateSession : IDisposable
        {
            byte code;
            public PrivateSession(byte code) { this.code = code; }

            public void Dispose()
            {
                if (code == 0) return;
                byte letter = code;
                code = 0;
                Text.Ok(NativeMethods.UFDK_LogoutPrivateArea(letter), "logout");
            }
        }

        /// <summary>Formats the public area of the LUN shown; with a label, the volume gets it.</summary>
        public void Format(string label = null)
        {
            if (label != null && NativeMethods.UFDK_IsValidVolumeLabel(Text.Z(label)) != 1)
                throw new UfdkException(0, "UFDK_RESULT_BAD_ARGUMENT", "not a volume label: " + label);
            Text.Ok(NativeMethods.UFDK_FormatDisk(code, 0), "format");
            if (label != null) Label = label;
        }

        public string Label
        {
            get
            {
                byte[] label = new byte[16], system = new byte[16];
                Text.Ok(NativeMethods.UFDK_GetVolumeInfo(code, label, 16, system, 16), "volume");
                return Text.FromZ(label);
            }
            set => Text.Ok(NativeMethods.UFDK_SetVolumeLabel(code, Text.Z(value)), "label");
        }
    }
}
