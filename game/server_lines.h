// The diagnostic lines of the game server, written by its files (discovery,
// acceptor, request dispatch, replies and notifications) under one module
// name. Those written after a failed endpoint operation end with the message
// of the current transport error. Internal to the runtime.
#pragma once

#include "net/server_udp.h"
#include "support/diag.h"

namespace server_lines {

inline constexpr char kModule[] = "pyrolabyrinth_server";

// Entries stand in rising order of their numbers, and no number occurs twice. The text alone does
// not identify a line: 36 and 254 carry the same words, so keep the numbers distinct when adding
// one.
inline constexpr diag_entry kNoClientThread{36, "Le client n'existe pas"};
inline constexpr diag_entry kRequestFailed{42,
                                           "Erreur lors de la reception d'une requete du client"};
inline constexpr diag_entry kProbeReceive{75, "Impossible de recevoir le demande de recherche"};
inline constexpr diag_entry kProbeAnswer{81, "Impossible de repondre à la recherche"};
inline constexpr diag_entry kAccept{109, "Impossible d'etablir la connexion TCP"};
inline constexpr diag_entry kClientThread{115, "Impossible de créer le thread CLient"};
inline constexpr diag_entry kUnpaired{121, "Connexion TCP fermée sans sa connexion partenaire"};
inline constexpr diag_entry kUdpCreate{142, "Impossible de créer le serveur UDP"};
inline constexpr diag_entry kUdpBind{146, "Impossible de bind le serveur UDP"};
inline constexpr diag_entry kUdpThread{151, "Impossible de créer le thread UDP"};
inline constexpr diag_entry kTcpCreate{166, "Impossible de créer les serveurs TCP"};
inline constexpr diag_entry kTcpBind{170, "Impossible de bind les serveurs TCP"};
inline constexpr diag_entry kTcpThread{175, "Impossible de créer le thread TCP"};
inline constexpr diag_entry kReceive{191, "Impossible de recevoire les données du client"};
inline constexpr diag_entry kMethod{205, "Methode incorrect"};
inline constexpr diag_entry kNoResource{214, "Aucune ressource demandée"};
inline constexpr diag_entry kNoBody{223, "Absence de parametre en POST"};
inline constexpr diag_entry kParse{229, "Impossible de parser le JSON"};
inline constexpr diag_entry kCallback{237, "Impossible d'executer le callback"};
inline constexpr diag_entry kNoClientReply{254, "Le client n'existe pas"};
inline constexpr diag_entry kReply{264, "Impossible de repondre à la requete du client"};
inline constexpr diag_entry kNotify{286, "Impossible de notifier le client"};
inline constexpr diag_entry kStopOwnThread{
    301, "Impossible d'arrêter le serveur depuis l'un de ses threads"};
inline constexpr diag_entry kStopSignals{307, "Impossible d'attendre les signaux d'arrêt"};

// Writes the entry alone, without looking at serrno; for failures where the transport error would
// be stale or unrelated.
inline void report(const diag_entry& d) {
  diag_line(kModule, d);
}

// Adds the message that serrno selects at the moment of the call, so call it before another
// endpoint operation can replace that error.
inline void report_transport(const diag_entry& d) {
  // Loaded once into a local, so that the range check and the index below use the same value even
  // if serrno changes in between.
  int code = serrno.load();
  // Keeps the index within 0 to 7: a code of 7 is used as it is, while -1 or 8 falls back to entry
  // 0. Widen this bound together with serrlib, or new codes will be reported with the message of
  // entry 0.
  if (code < 0 || code > 7) code = 0;
  diag_detail(kModule, d, serrlib[code]);
}

}  // namespace server_lines
