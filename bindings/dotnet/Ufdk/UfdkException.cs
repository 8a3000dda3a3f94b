using System;
using System.Runtime.InteropServices;

namespace Ufdk
{
    /// <summary>A library call failed; Code, Name and Message come from the library.</summary>
    public class UfdkException : Exception
    {
        public uint Code { get; }
        public string Name { get; }

        public UfdkException(uint code, string name, string message) : base(message)
        {
            Code = code;
            Name = name;
        }

        public override string ToString() => $"{Message} ({Name})";

        /// <summary>The error the calling thread's last call left; never a silent success.</summary>
        public static UfdkException FromLastResult(string context)
        {
            uint code = NativeMethods.UFDK_GetLastResult();
            string name = Marshal.PtrToStringAnsi(NativeMethods.UFDK_ResultName(code)) ?? "UFDK_RESULT_UNKNOWN";
            string sentence = Marshal.PtrToStringAnsi(NativeMethods.UFDK_DescribeResult(code)) ?? "unknown result";
            if (code == 0)
            {
                name = "UFDK_RESULT_UNKNOWN";
                sentence = "the call failed";
            }
            string message = string.IsNullOrEmpty(context) ? sentence : context + ": " + sentence;
            switch (name)
            {
                case "UFDK_RESULT_WRONG_PASSWORD":
                case "UFDK_RESULT_RETRY_LIMIT": return new PasswordRefusedException(code, name, message);
                case "UFDK_RESULT_NO_DRIVE": return new NoDriveException(code, name, message);
                case "UFDK_RESULT_NOT_SUPPORTED":
                case "UFDK_RESULT_NOT_SUPPORTED_DRIVE": return new NotSupportedException(code, name, message);
                case "UFDK_RESULT_STORE_FULL": return new StoreFullException(code, name, message);
                case "UFDK_RESULT_FILE_NOT_FOUND": return new FileNotFoundException(code, name, message);
                case "UFDK_RESULT_WRITE_PROTECTED": return new WriteProtectedException(code, name, message);
                case "UFDK_RESULT_CANCELLED": return new CancelledException(code, name, message);
                default: return new UfdkException(code, name, message);
            }
        }
    }

    public class PasswordRefusedException : UfdkException { public PasswordRefusedException(uint c, string n, string m) : base(c, n, m) { } }
    public class NoDriveException : UfdkException { public NoDriveException(uint c, string n, string m) : base(c, n, m) { } }
    public class NotSupportedException : UfdkException { public NotSupportedException(uint c, string n, string m) : base(c, n, m) { } }
    public class StoreFullException : UfdkException { public StoreFullException(uint c, string n, string m) : base(c, n, m) { } }
    public class FileNotFoundException : UfdkException { public FileNotFoundException(uint c, string n, string m) : base(c, n, m) { } }
    public class WriteProtectedException : UfdkException { public WriteProtectedException(uint c, string n, string m) : base(c, n, m) { } }
    public class CancelledException : UfdkException { public CancelledException(uint c, string n, string m) : base(c, n, m) { } }
}
