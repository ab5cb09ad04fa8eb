#include "modules/docker/inventar.h"

#include <gtest/gtest.h>

#include "support/http_test_server.h"

namespace tlx::modules::docker {
namespace {

using testsupport::Reply;
using testsupport::TestServer;

TEST(RechneStats, CpuMemoryAndCounters) {
  StatsAntwort r;
  r.TotalUsage = 400, r.PreTotalUsage = 200, r.SystemUsage = 2000, r.PreSystemUsage = 1000, r.OnlineCpus = 2;
  r.MemUsage = 100, r.MemLimit = 300, r.MemStats = {{"inactive_file", 150}, {"cache", 30}};
  r.NetRx = 5, r.NetTx = 6, r.Pids = 3;
  r.Blkio = {{"Read", 10}, {"read", 1}, {"Write", 20}, {"Total", 99}};
  auto s = rechneStats("id", "web", r);
  EXPECT_DOUBLE_EQ(s.cpuPercent, 40);
  EXPECT_EQ(s.memUsed, 70u) << "inactive_file is not below usage: cache counts";
  EXPECT_DOUBLE_EQ(s.memPercent, 23.33);
  EXPECT_EQ(s.blkRead, 11u);
  EXPECT_EQ(s.blkWrite, 20u);
  EXPECT_EQ(s.pids, 3u);

  // Podman's first sample: no previous figures at all.
  StatsAntwort podman;
  podman.TotalUsage = 94508377, podman.SystemUsage = 19577168985541, podman.PerCpuCount = 2;
  podman.MemUsage = 679936, podman.MemLimit = 0;
  auto p = rechneStats("id", "db", podman);
  EXPECT_EQ(p.cpuPercent, 0);
  EXPECT_EQ(p.memUsed, 679936u);
  EXPECT_EQ(p.memPercent, 0);

  StatsAntwort rueckwaerts = r;
  rueckwaerts.TotalUsage = 100;  // counter went backwards
  EXPECT_EQ(rechneStats("id", "x", rueckwaerts).cpuPercent, 0);
}

TEST(RechnePlatz, ReclaimableFigures) {
  DfAntwort df;
  df.LayersSize = 1000;
  df.Images = {{"a", {}, 0, 300, 100, 1}, {"b", {}, 0, 500, 0, 0}, {"c", {}, 0, 200, -1, 2}};
  df.Containers = {{"x", 10}, {"y", -1}, {"z", 0}};
  VolumeListe v1{"v1", "", "", "", {}, true, 50, 0}, v2{"v2", "", "", "", {}, true, 70, 1},
      v3{"v3", "", "", "", {}, false, 0, 0};
  df.Volumes = {v1, v2, v3};
  df.BuildCache = {{"b1", 5, false, false}, {"b2", 7, true, false}, {"b3", 100, false, true}};
  auto p = rechnePlatz(df);
  EXPECT_EQ(p.imagesTotal, 3);
  EXPECT_EQ(p.imagesActive, 2);
  EXPECT_EQ(p.imagesReclaimable, 800);
  EXPECT_EQ(p.containersSize, 10);
  EXPECT_EQ(p.volumesSize, 120);
  EXPECT_EQ(p.volumesReclaimable, 50);
  EXPECT_EQ(p.buildCache, 12);
  EXPECT_EQ(p.buildCacheReclaimable, 5);
}

TEST(Container, ListEntryAndDetail) {
  ContainerListe e;
  e.Id = "abc";
  e.Created = 1714564800;
  e.State = "created";
  e.Labels = {{"com.docker.compose.project", "shop"}};
  auto c = ausListe(e);
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.createdAt, "2024-05-01T12:00:00Z");
  core::ojson j = c;
  EXPECT_TRUE(j["restartCount"].is_null());
  EXPECT_EQ(j["exitCode"], 0);
  EXPECT_FALSE(j.contains("startedAt"));
  EXPECT_EQ(j["composeProject"], "shop");
  EXPECT_FALSE(j.contains("composeService"));
  EXPECT_TRUE(j["ports"].is_array() && j["labels"].is_object() && j["mounts"].is_array());

  ContainerDetail d;
  d.StateStatus = "exited";
  d.ExitCode = 3;
  d.RestartCount = 0;
  d.StartedAt = "0001-01-01T00:00:00Z";
  d.FinishedAt = "2024-05-01T12:00:00.987654321Z";
  ergaenzeDetail(c, d);
  j = c;
  EXPECT_EQ(j["state"], "exited");
  EXPECT_EQ(j["restartCount"], 0);
  EXPECT_FALSE(j.contains("startedAt")) << "never started";
  EXPECT_EQ(j["finishedAt"], "2024-05-01T12:00:00Z");
}

TEST(LeseInventar, CapsAt200AndSortsByProjectAndName) {
  TestServer server(TestServer::Mode::unix_socket);
  server.on("/v1.41/version", Reply{200, {}, R"({"Version":"1","Components":[{"Name":"Engine"}]})"});
  core::json liste = core::json::array();
  for (int i = 0; i < 201; ++i) {
    core::json c{{"Id", "id" + std::to_string(i)}, {"Names", {"/c" + std::to_string(1000 - i)}},
                 {"State", i % 2 ? "running" : "exited"}};
    if (i == 7) c["Labels"] = {{"com.docker.compose.project", "a"}};
    liste.push_back(c);
  }
  server.on("/v1.41/containers/json?all=1&size=0", Reply{200, {}, core::dump(liste)});
  Engine engine(server.socket_path());
  auto inv = leseInventar(core::Context(), engine, core::SysTime{});
  ASSERT_TRUE(inv) << inv.error().text();
  EXPECT_EQ(inv->host.containersTotal, 201);
  EXPECT_EQ(inv->containers.size(), 200u);
  EXPECT_EQ(inv->host.containersRunning + inv->host.containersStopped, 200);
  EXPECT_EQ(inv->warning, "Container-Liste am Deckel abgeschnitten: 201 vorhanden, 200 gemeldet");
  EXPECT_EQ(inv->containers[0].name, "c1000") << "without project first, by name in byte order";
  EXPECT_EQ(inv->containers[199].name, "c993") << "the compose project sorts last";
  EXPECT_FALSE(inv->containers[0].inspectError.empty()) << "the fake has no details";
}

TEST(LeseObjekte, ImagesNetworksAndAFailingDf) {
  TestServer server(TestServer::Mode::unix_socket);
  server.on("/v1.41/images/json?all=0", Reply{200, {}, R"([
    {"Id":"big","RepoTags":["app:1","<none>:<none>"],"Size":900,"Containers":-1},
    {"Id":"none","RepoTags":["<none>:<none>"],"Size":10,"Containers":0}])"});
  server.on("/v1.41/volumes", Reply{200, {}, R"({"Volumes":[{"Name":"data","CreatedAt":"2024-05-01T12:00:00+02:00"}]})"});
  server.on("/v1.41/networks", Reply{200, {}, R"([{"Id":"n1","Name":"bridge"},{"Id":"n2","Name":"mine"},
    {"Id":"n3","Name":"used"}])"});
  server.on("/v1.41/containers/json?all=1&size=0",
            Reply{200, {}, R"([{"Id":"c","NetworkSettings":{"Networks":{"x":{"NetworkID":"n3"}}}}])"});
  server.on("/v1.41/system/df", Reply{500, {}, "df kaputt"});
  Engine engine(server.socket_path());
  core::ojson o = leseObjekte(core::Context(), engine, core::SysTime{});
  EXPECT_EQ(o["images"][0]["imageId"], "big");
  EXPECT_EQ(o["images"][0]["repoTags"], core::ojson::array({"app:1"}));
  EXPECT_EQ(o["images"][0]["containers"], -1);
  EXPECT_EQ(o["images"][0]["sharedSize"], -1);
  EXPECT_EQ(o["images"][0]["unused"], false);
  EXPECT_EQ(o["images"][1]["dangling"], true);
  EXPECT_EQ(o["images"][1]["unused"], true);
  EXPECT_EQ(o["volumes"][0]["createdAt"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(o["volumes"][0]["size"], -1);
  EXPECT_EQ(o["networks"][0]["unused"], false) << "bridge is a default network";
  EXPECT_EQ(o["networks"][1]["unused"], true);
  EXPECT_EQ(o["networks"][2]["containers"], 1) << "counted by identifier";
  EXPECT_EQ(o["df"]["layersSize"], 0);
  EXPECT_EQ(o["df"]["dfError"], "Engine antwortet 500: df kaputt");
  EXPECT_NE(o["warning"].get<std::string>().find("df: Engine antwortet 500"), std::string::npos);
}

}  // namespace
}  // namespace tlx::modules::docker
