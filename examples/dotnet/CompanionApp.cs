// The companion app's flow on a virtual drive: find the drive, show the hint,
// log in, list and read a hidden file, log out.
// Usage: mono CompanionApp.exe TOOL WORKDIR
using System;
using System.Diagnostics;
using System.IO;
using System.Linq;
using System.Text;
using Ufdk;

static class CompanionApp
{
    static string PrepareStick(string tool, string work)
    {
        Directory.CreateDirectory(work);
        string image = Path.Combine(work, "stick.img");
        File.Delete(image);
        var start = new ProcessStartInfo(tool, "emu create " + image + " --family tv7122 --size 64M --hidden 2048")
        { UseShellExecute = false, RedirectStandardOutput = true };
        using (Process p = Process.Start(start)) { p.StandardOutput.ReadToEnd(); p.WaitForExit(); }
        Drive drive = Drive.Attach('E', image);
        drive.Password.Change("", "open sesame", "the cave");
        drive.Hidden.Init();
        drive.Hidden.Put("welcome.txt", Encoding.UTF8.GetBytes("Thank you for choosing this drive."));
        drive.Detach();
        return image;
    }

    static int Main(string[] args)
    {
        string image = PrepareStick(args[0], args[1]);
        Drive.Attach('E', image);
        Drive drive = Drive.Scan().First(d => d.Kind != DiskKind.CdRom);
        Console.WriteLine($"found {drive.Family} at {drive.Letter}: (serial {drive.Serial})");
        if (drive.Password.Exists)
            Console.WriteLine($"hint: {drive.Password.Hint} ({drive.Password.TriesLeft} tries left)");
        using (drive.OpenPrivate("open sesame"))
            foreach (string name in drive.Hidden.List())
                Console.WriteLine($"{name}: {Encoding.UTF8.GetString(drive.Hidden.Get(name))}");
        Console.WriteLine(drive.PrivateShown ? "still private!" : "logged out");
        try
        {
            drive.OpenPrivate("wrong guess").Dispose();
            return 1;
        }
        catch (PasswordRefusedException refused)
        {
            Console.WriteLine("refused: " + refused.Message);
        }
        return drive.PrivateShown ? 1 : 0;
    }
}
