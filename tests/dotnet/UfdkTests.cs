// Runs the C# binding against libufdk on virtual drives made by the ufdk tool.
// Usage: mono UfdkTests.exe TOOL WORKDIR
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Runtime.InteropServices;
using System.Threading;
using Ufdk;

static class UfdkTests
{
    static string tool, work;
    static int failures;

    static void Check(bool condition, string what)
    {
        if (condition) return;
        failures++;
        Console.Error.WriteLine("FAILED: " + what);
    }

    static T Throws<T>(Action action, string what) where T : Exception
    {
        try { action(); }
        catch (T expected) { return expected; }
        catch (Exception other) { Check(false, what + ": threw " + other.GetType().Name + " " + other.Message); return null; }
        Check(false, what + ": did not throw");
        return null;
    }

    static string MakeImage(string name, params string[] args)
    {
        string path = Path.Combine(work, name);
        File.Delete(path);  // a run before this one left it
        var start = new ProcessStartInfo(tool, "emu create " + path + " " + string.Join(" ", args))
        { UseShellExecute = false, RedirectStandardOutput = true };
        using (Process p = Process.Start(start)) { p.StandardOutput.ReadToEnd(); p.WaitForExit(); if (p.ExitCode != 0) throw new Exception("emu create failed"); }
        return path;
    }

    static Drive DataDrive(string image)
    {
        Drive.Attach('E', image);
        return Drive.Scan().First(d => d.Kind != DiskKind.CdRom);
    }

    static void RecordLayouts()
    {
        Check(Marshal.SizeOf(typeof(RemovablePartition)) == 70, "RemovablePartition is 70 bytes");
        Check(Marshal.SizeOf(typeof(DiskInfo)) == 288, "DiskInfo is 288 bytes");
        Check(Marshal.SizeOf(typeof(SysInfo)) == 66, "SysInfo is 66 bytes");
        Check(Marshal.OffsetOf(typeof(RemovablePartition), "VolumeLabel").ToInt32() == 58, "VolumeLabel at 58");
        Check(Marshal.OffsetOf(typeof(DiskInfo), "DiskKind").ToInt32() == 286, "DiskKind at 286");
    }

    static void CompanionFlow()
    {
        Drive drive = DataDrive(MakeImage("flow.img", "--family", "tv7122", "--size", "64M", "--hidden", "4096", "--cdrom", "2048"));
        try
        {
            Check(drive.Family == "TV7122", "family");
            Check(!drive.Password.Exists, "no password at first");
            drive.Password.Change("", "s3cret", "first pet");
            Check(drive.Password.Exists, "password set");
            Check(drive.Password.Hint == "first pet", "hint");
            uint tries = drive.Password.TriesLeft;
            var refused = Throws<PasswordRefusedException>(() => drive.Password.Check("wrong"), "wrong password");
            Check(refused != null && refused.Name == "UFDK_RESULT_WRONG_PASSWORD", "refusal named");
            Check(refused != null && refused.Message.Length > 0, "refusal has the library's sentence");
            Check(tries == 0 || drive.Password.TriesLeft == tries - 1, "a wrong password counts (0: no limit)");
            Check(drive.Password.Protection.Kind == 1 && drive.Password.Protection.LongestPassword == 16, "plain-text protection told");
            using (drive.OpenPrivate("s3cret"))
                Check(drive.PrivateShown, "private area shown inside the using block");
            Check(!drive.PrivateShown, "public area back after the block");

            drive.Hidden.Init();
            byte[] payload = Enumerable.Range(0, 5000).Select(i => (byte)i).ToArray();
            drive.Hidden.Put("notes.bin", payload);
            Check(drive.Hidden.List().SequenceEqual(new[] { "notes.bin" }), "list");
            Check(drive.Hidden.Get("notes.bin").SequenceEqual(payload), "get gives the bytes put");
            Check(drive.Hidden.Size("notes.bin") == 10, "size in sectors");
            Throws<Ufdk.FileNotFoundException>(() => drive.Hidden.Get("absent"), "get of an absent name");
            Throws<Ufdk.FileNotFoundException>(() => drive.Hidden.Size("absent"), "size of an absent name");
            drive.Hidden.Delete("notes.bin");
            Check(drive.Hidden.List().Count == 0, "delete");

            drive.Format("WORK");
            Check(drive.Label == "WORK", "format sets the label");
            Throws<UfdkException>(() => drive.Format("bad*label"), "a bad label");
            Check(drive.Capacities.Hidden == 4096 && drive.Capacities.CdRom == 2048, "capacities");
        }
        finally { drive.Detach(); }
    }

    static void NoDriveAndThreads()
    {
        Throws<NoDriveException>(() => { var _ = new Drive('Q').Serial; }, "no drive at Q");
        uint other = 1;
        Drive drive = DataDrive(MakeImage("threads.img", "--family", "tv7126", "--size", "32M"));
        try
        {
            var worker = new Thread(() => { try { var _ = new Drive('Q').Family; } catch (UfdkException) { } other = NativeMethods.UFDK_GetLastResult(); });
            Check(drive.Family == "TV7126", "family on this thread");
            worker.Start();
            worker.Join();
            Check(other != 0, "the other thread keeps its failure");
            Check(NativeMethods.UFDK_GetLastResult() == 0, "this thread keeps its success");
        }
        finally { drive.Detach(); }
    }

    static int Main(string[] args)
    {
        tool = args[0];
        work = args[1];
        Directory.CreateDirectory(work);
        RecordLayouts();
        CompanionFlow();
        NoDriveAndThreads();
        Console.WriteLine(failures == 0 ? "all C# binding checks passed" : failures + " checks failed");
        return failures == 0 ? 0 : 1;
    }
}
