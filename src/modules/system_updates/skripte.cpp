// The PowerShell scripts of the Windows search and installation; they talk to the agent
// through marker lines on their output.
#include "modules/system_updates/system_updates.h"

namespace tlx::modules::system_updates {

const char* const kSuchSkript = R"PS(
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$OutputEncoding = [System.Text.Encoding]::UTF8
$ErrorActionPreference = 'Stop'
try {
  $session = New-Object -ComObject 'Microsoft.Update.Session'
  $session.ClientApplicationID = 'telvarinox-agent'
  $searcher = $session.CreateUpdateSearcher()
  $found = $searcher.Search("IsInstalled=0 and IsHidden=0 and Type='Software'")
  $list = @()
  foreach ($u in $found.Updates) {
    $kb = (@($u.KBArticleIDs) | ForEach-Object { 'KB' + $_ }) -join ','
    $sev = ''
    if ($u.MsrcSeverity) { $sev = [string]$u.MsrcSeverity }
    $list += [pscustomobject]@{ title = [string]$u.Title; kb = $kb; severity = $sev }
  }
  Write-Output ('##updates ' + (ConvertTo-Json -InputObject @($list) -Compress -Depth 3))
} catch {
  Write-Output ('##error ' + $_.Exception.Message)
  exit 1
}
)PS";

const char* const kInstallSkript = R"PS(
[Console]::OutputEncoding = [System.Text.Encoding]::UTF8
$OutputEncoding = [System.Text.Encoding]::UTF8
$ErrorActionPreference = 'Stop'
function Progress($phase, $message) {
  Write-Output ('##progress ' + (ConvertTo-Json -InputObject @{ phase = $phase; message = $message } -Compress))
}
function Hr($v) { '0x{0:X8}' -f ([int64]$v -band 0xFFFFFFFF) }
function Kb($u) { (@($u.KBArticleIDs) | ForEach-Object { 'KB' + $_ }) -join ',' }
try {
  $session = New-Object -ComObject 'Microsoft.Update.Session'
  $session.ClientApplicationID = 'telvarinox-agent'
  $searcher = $session.CreateUpdateSearcher()
  Progress 'suche' 'Suche nach ausstehenden Updates'
  $found = $searcher.Search("IsInstalled=0 and IsHidden=0 and Type='Software'")
  $coll = New-Object -ComObject 'Microsoft.Update.UpdateColl'
  foreach ($u in $found.Updates) {
    if (-not $u.EulaAccepted) { $u.AcceptEula() }
    [void]$coll.Add($u)
  }
  if ($coll.Count -eq 0) {
    Write-Output '##result {"rebootRequired":false,"updates":[]}'
    exit 0
  }
  Progress 'download' ('Lade ' + $coll.Count + ' Update(s) herunter')
  $dl = $session.CreateUpdateDownloader()
  $dl.Updates = $coll
  $dres = $dl.Download()
  $inst = New-Object -ComObject 'Microsoft.Update.UpdateColl'
  $entries = @()
  for ($i = 0; $i -lt $coll.Count; $i++) {
    $u = $coll.Item($i)
    if ($u.IsDownloaded) { [void]$inst.Add($u) } else {
      $r = $dres.GetUpdateResult($i)
      $entries += [pscustomobject]@{ title = [string]$u.Title; kb = (Kb $u); phase = 'download'; resultCode = [int]$r.ResultCode; hresult = (Hr $r.HResult) }
    }
  }
  $reboot = $false
  if ($inst.Count -gt 0) {
    Progress 'installation' ('Installiere ' + $inst.Count + ' Update(s)')
    $installer = $session.CreateUpdateInstaller()
    $installer.Updates = $inst
    try { $installer.ForceQuiet = $true } catch {}
    try { $installer.AllowSourcePrompts = $false } catch {}
    $ires = $installer.Install()
    $reboot = [bool]$ires.RebootRequired
    for ($i = 0; $i -lt $inst.Count; $i++) {
      $u = $inst.Item($i)
      $r = $ires.GetUpdateResult($i)
      $entries += [pscustomobject]@{ title = [string]$u.Title; kb = (Kb $u); phase = 'installation'; resultCode = [int]$r.ResultCode; hresult = (Hr $r.HResult) }
    }
  }
  Progress 'abschluss' 'Installation beendet'
  Write-Output ('##result ' + (ConvertTo-Json -InputObject @{ rebootRequired = $reboot; updates = @($entries) } -Compress -Depth 4))
} catch {
  Write-Output ('##result ' + (ConvertTo-Json -InputObject @{ error = $_.Exception.Message } -Compress))
  exit 1
}
)PS";

}  // namespace tlx::modules::system_updates
